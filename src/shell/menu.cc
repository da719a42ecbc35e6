/*
 * Holds the menu model and the per-application menu. Handles (MenuItem, Submenu, Menu) share their
 * state through shared_ptr, so every copy of a handle sees the same text, enabled flag and
 * entries. Every creating or changing function runs its body on the UI thread through
 * run_on_ui_thread and hands its Result back to the caller. Item changes and application-menu
 * swaps notify callbacks through CallbackList only after their own lock is released. describe_menu
 * turns a menu into indented text lines.
 */
#include "shell/menu.h"

#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "shell/accelerator.h"
#include "shell/app.h"

namespace vandrel::shell {
namespace menu_detail {

// Callbacks that may add or remove callbacks while they are being called: each is looked up
// again just before its call, so a removed one is never called afterwards.
class CallbackList {
 public:
  // Ids start at 1 and only grow, so 0 is never handed out. The callback goes in a shared_ptr so
  // that call_all can keep it alive while it runs without the lock, even if it is removed
  // meanwhile.
  uint64_t add(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    const uint64_t id = next_id_++;
    callbacks_.emplace_back(id, std::make_shared<std::function<void()>>(std::move(callback)));
    return id;
  }

  // An unknown or already removed id does nothing. A callback that is running when removed
  // finishes, because call_all holds its own shared_ptr to it.
  void remove(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
  }

  // Takes a snapshot of the ids, then looks each one up again under the lock and calls it without
  // the lock, so a callback may add or remove callbacks without deadlock. With ids 1, 2 and 3, if
  // callback 1 removes 2, only 1 and 3 run. A callback added during the round is not in the
  // snapshot and first runs in the next round.
  void call_all() {
    std::vector<uint64_t> ids;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : callbacks_) ids.push_back(entry.first);
    }
    for (uint64_t id : ids) {
      std::shared_ptr<std::function<void()>> callback;
      {
        std::lock_guard lock(mutex_);
        for (const auto& entry : callbacks_) {
          if (entry.first == id) callback = entry.second;
        }
      }
      // An empty std::function is skipped rather than called.
      if (callback && *callback) (*callback)();
    }
  }

 private:
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::shared_ptr<std::function<void()>>>> callbacks_;
};

}  // namespace menu_detail

// Shared by every copy of one MenuItem. id and accelerator are const, so they are read without the
// lock. text and enabled need the mutex.
struct MenuItemState {
  MenuItemState(std::string id_in, std::string text_in, bool enabled_in,
                std::optional<std::string> accelerator_in)
      : id(std::move(id_in)),
        accelerator(std::move(accelerator_in)),
        text(std::move(text_in)),
        enabled(enabled_in) {}

  const std::string id;
  const std::optional<std::string> accelerator;

  // Written on the UI thread; read from any thread.
  mutable std::mutex mutex;
  std::string text;
  bool enabled;

  // Has its own lock, and is called only after the item's mutex is released, so observers may read
  // text() and enabled().
  menu_detail::CallbackList observers;
};

namespace {

// The application menu and its listeners, kept as managed state of the application.
struct ApplicationMenuRegistry {
  // Guards only `menu`. The listeners have their own lock and are called outside this one.
  std::mutex mutex;
  std::optional<Menu> menu;
  menu_detail::CallbackList listeners;
};

// The registry holds a std::mutex and so cannot be moved. Wrapping it in a shared_ptr lets this
// slot be moved into the app's managed state.
struct ApplicationMenuSlot {
  std::shared_ptr<ApplicationMenuRegistry> registry;
};

ApplicationMenuRegistry& registry_of(const App& app) {
  if (auto* slot = app.try_state<ApplicationMenuSlot>()) return *slot->registry;
  // Two first callers may race here: only one value is stored, and both then read that one.
  app.manage(ApplicationMenuSlot{std::make_shared<ApplicationMenuRegistry>()});
  // Reads back the stored slot instead of the one made above, so every caller uses the same
  // registry.
  return *app.try_state<ApplicationMenuSlot>()->registry;
}

// `result` is filled by the dispatched body. If the dispatch reports success but the body did not
// run before it returned, the caller gets "the menu operation did not run" instead of an empty
// value.
template <class T, class F>
Result<T> run_on_ui_thread(const App& app, F&& body) {
  std::optional<Result<T>> result;
  if (auto dispatched = app.dispatch_to_ui_thread([&] { result.emplace(body()); }); !dispatched)
    return std::unexpected(dispatched.error());
  if (!result) return fail("the menu operation did not run");
  return std::move(*result);
}

// Predefined items always pass. A MenuItem or Submenu entry fails when its state() is null, and
// both get the same "submenu entry" message.
Result<void> check_entries(const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    const bool empty = std::visit(
        [](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, PredefinedItem>) {
            return false;
          } else {
            return !e.state();
          }
        },
        entry);
    if (empty) return fail("a submenu entry is an empty menu handle");
  }
  return {};
}

// The separator has empty text. The final return covers values outside the listed kinds.
std::string_view default_text(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::kUndo:
      return "Undo";
    case PredefinedKind::kRedo:
      return "Redo";
    case PredefinedKind::kCut:
      return "Cut";
    case PredefinedKind::kCopy:
      return "Copy";
    case PredefinedKind::kPaste:
      return "Paste";
    case PredefinedKind::kSelectAll:
      return "Select All";
    case PredefinedKind::kSeparator:
      return "";
    case PredefinedKind::kFullscreen:
      return "Toggle Full Screen";
    case PredefinedKind::kMinimize:
      return "Minimize";
    case PredefinedKind::kMaximize:
      return "Maximize";
    case PredefinedKind::kCloseWindow:
      return "Close Window";
    case PredefinedKind::kQuit:
      return "Quit";
    case PredefinedKind::kAbout:
      return "About";
  }
  return "";
}

std::string disabled_mark(bool enabled) { return enabled ? "" : " [disabled]"; }

// Appends one line per entry and recurses into submenus with two more spaces. A disabled item
// "Open" with id "open" and accelerator "Ctrl+O" at indent "  " gives "  Open #open Ctrl+O
// [disabled]". An about item gives "  About (about: <name> <version>)", and a separator gives "
// ---".
void describe_entries(const std::vector<MenuEntry>& entries, const std::string& indent,
                      std::vector<std::string>& lines) {
  for (const auto& entry : entries) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      std::string line = indent + item->text() + " #" + item->id();
      if (item->accelerator()) line += " " + *item->accelerator();
      lines.push_back(line + disabled_mark(item->enabled()));
    } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry)) {
      if (predefined->kind == PredefinedKind::kSeparator) {
        lines.push_back(indent + "---");
        continue;
      }
      std::string line = indent + predefined_text(*predefined) + " (" +
                         std::string(predefined_kind_name(predefined->kind));
      if (predefined->about)
        line += ": " + predefined->about->name + " " + predefined->about->version;
      lines.push_back(line + ")");
    } else if (const auto& submenu = std::get<Submenu>(entry).state()) {
      lines.push_back(indent + submenu->title + disabled_mark(submenu->enabled));
      describe_entries(submenu->entries, indent + "  ", lines);
    }
  }
}

}  // namespace

const std::string& MenuItem::id() const { return state_->id; }

std::string MenuItem::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}

bool MenuItem::enabled() const {
  std::lock_guard lock(state_->mutex);
  return state_->enabled;
}

const std::optional<std::string>& MenuItem::accelerator() const { return state_->accelerator; }

// Unchanged text returns without notifying. The lock is released before observers run, so they can
// call text() themselves.
void MenuItem::set_text_on_ui_thread(std::string text) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->text == text) return;
    state_->text = std::move(text);
  }
  state_->observers.call_all();
}

void MenuItem::set_enabled_on_ui_thread(bool enabled) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->enabled == enabled) return;
    state_->enabled = enabled;
  }
  state_->observers.call_all();
}

// The returned id is the one unobserve takes.
uint64_t MenuItem::observe(std::function<void()> changed) const {
  return state_->observers.add(std::move(changed));
}

void MenuItem::unobserve(uint64_t id) const { state_->observers.remove(id); }

Result<Menu> create_menu_bar(const App& app) {
  return run_on_ui_thread<Menu>(app, [] { return Menu(std::make_shared<MenuState>()); });
}

// An empty id is refused. The accelerator is only validated by parse_accelerator: the string as
// given is stored, not its parsed form.
Result<MenuItem> create_menu_item(const App& app, std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator) {
  return run_on_ui_thread<MenuItem>(app, [&]() -> Result<MenuItem> {
    if (id.empty()) return fail("a menu item needs an id");
    if (accelerator) {
      if (auto parsed = parse_accelerator(*accelerator); !parsed)
        return std::unexpected(parsed.error());
    }
    return MenuItem(std::make_shared<MenuItemState>(std::move(id), std::move(text), enabled,
                                                    std::move(accelerator)));
  });
}

// The about kind is refused here because it needs its metadata, which only create_about_menu_item
// takes.
Result<PredefinedItem> create_standard_menu_item(const App& app, PredefinedKind kind,
                                                 std::optional<std::string> text) {
  return run_on_ui_thread<PredefinedItem>(app, [&]() -> Result<PredefinedItem> {
    if (kind == PredefinedKind::kAbout)
      return fail("the about entry needs its record: use create_about_menu_item");
    return PredefinedItem{.kind = kind, .text = std::move(text), .about = std::nullopt};
  });
}

Result<PredefinedItem> create_about_menu_item(const App& app, std::optional<std::string> text,
                                              AboutMetadata about) {
  return run_on_ui_thread<PredefinedItem>(app, [&]() -> Result<PredefinedItem> {
    return PredefinedItem{
        .kind = PredefinedKind::kAbout, .text = std::move(text), .about = std::move(about)};
  });
}

// Every entry is checked first, so a submenu never holds an empty item or submenu handle.
Result<Submenu> create_submenu(const App& app, std::string title, bool enabled,
                               std::vector<MenuEntry> entries) {
  return run_on_ui_thread<Submenu>(app, [&]() -> Result<Submenu> {
    if (auto checked = check_entries(entries); !checked) return std::unexpected(checked.error());
    return Submenu(std::make_shared<SubmenuState>(SubmenuState{
        .title = std::move(title), .enabled = enabled, .entries = std::move(entries)}));
  });
}

// Stores the handle, not a copy of its state, so later changes to the submenu show in the menu.
// The same submenu may be appended more than once.
Result<void> append_menu_entry(const App& app, const Menu& menu, const Submenu& submenu) {
  return run_on_ui_thread<void>(app, [&]() -> Result<void> {
    if (!menu || !submenu) return fail("an empty menu handle");
    menu.state()->submenus.push_back(submenu);
    return {};
  });
}

// The swap happens under the registry lock, and listeners are called after it is released, on the
// UI thread. The first call returns nullopt because no menu was set before.
Result<std::optional<Menu>> set_application_menu(const App& app, Menu menu) {
  return run_on_ui_thread<std::optional<Menu>>(app, [&]() -> Result<std::optional<Menu>> {
    if (!menu) return fail("an empty menu handle");
    ApplicationMenuRegistry& registry = registry_of(app);
    std::optional<Menu> previous;
    {
      std::lock_guard lock(registry.mutex);
      previous = std::exchange(registry.menu, std::move(menu));
    }
    registry.listeners.call_all();
    return previous;
  });
}

// Not dispatched to the UI thread: the registry lock alone guards the read, and the caller gets a
// copy of the handle.
std::optional<Menu> application_menu(const App& app) {
  ApplicationMenuRegistry& registry = registry_of(app);
  std::lock_guard lock(registry.mutex);
  return registry.menu;
}

uint64_t on_application_menu_changed(const App& app, std::function<void()> listener) {
  return registry_of(app).listeners.add(std::move(listener));
}

void remove_application_menu_listener(const App& app, uint64_t id) {
  registry_of(app).listeners.remove(id);
}

// An empty handle is refused on the UI thread. Setting the same text again notifies nobody.
Result<void> set_menu_item_text(const App& app, const MenuItem& item, std::string text) {
  return run_on_ui_thread<void>(app, [&]() -> Result<void> {
    if (!item) return fail("an empty menu item handle");
    item.set_text_on_ui_thread(std::move(text));
    return {};
  });
}

// As with the text, setting an unchanged flag notifies nobody.
Result<void> set_menu_item_enabled(const App& app, const MenuItem& item, bool enabled) {
  return run_on_ui_thread<void>(app, [&]() -> Result<void> {
    if (!item) return fail("an empty menu item handle");
    item.set_enabled_on_ui_thread(enabled);
    return {};
  });
}

// Custom text wins, even when it is empty. Only an absent text falls back to the kind's default.
std::string predefined_text(const PredefinedItem& item) {
  return item.text ? *item.text : std::string(default_text(item.kind));
}

// Top-level submenu titles have no indent, and their entries start at two spaces. An empty menu
// gives no lines, and empty submenu handles are skipped.
std::vector<std::string> describe_menu(const Menu& menu) {
  std::vector<std::string> lines;
  if (!menu) return lines;
  for (const auto& submenu : menu.state()->submenus) {
    if (!submenu) continue;
    lines.push_back(submenu.state()->title + disabled_mark(submenu.state()->enabled));
    describe_entries(submenu.state()->entries, "  ", lines);
  }
  return lines;
}

// These names appear in describe_menu's lines. "unknown" covers values outside the listed kinds.
std::string_view predefined_kind_name(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::kUndo:
      return "undo";
    case PredefinedKind::kRedo:
      return "redo";
    case PredefinedKind::kCut:
      return "cut";
    case PredefinedKind::kCopy:
      return "copy";
    case PredefinedKind::kPaste:
      return "paste";
    case PredefinedKind::kSelectAll:
      return "select-all";
    case PredefinedKind::kSeparator:
      return "separator";
    case PredefinedKind::kFullscreen:
      return "fullscreen";
    case PredefinedKind::kMinimize:
      return "minimize";
    case PredefinedKind::kMaximize:
      return "maximize";
    case PredefinedKind::kCloseWindow:
      return "close-window";
    case PredefinedKind::kQuit:
      return "quit";
    case PredefinedKind::kAbout:
      return "about";
  }
  return "unknown";
}

}  // namespace vandrel::shell
