#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace vandrel::shell {

class App;

// Entries whose actions the platform carries out itself.
enum class PredefinedKind {
  kUndo,
  kRedo,
  kCut,
  kCopy,
  kPaste,
  kSelectAll,
  kSeparator,
  kFullscreen,
  kMinimize,
  kMaximize,
  kCloseWindow,
  kQuit,
  kAbout,
};

struct AboutMetadata {
  std::string name;
  std::string version;
};

struct MenuItemState;

// A custom item: its activations reach the menu-event listener by id. A shared handle: every
// copy, every submenu that holds it and every window's rendering of it are the same item.
class MenuItem {
 public:
  MenuItem() = default;
  explicit MenuItem(std::shared_ptr<MenuItemState> state) : state_(std::move(state)) {}

  const std::string& id() const;
  std::string text() const;
  bool enabled() const;
  const std::optional<std::string>& accelerator() const;

  // Changes the model and every rendering of it. UI thread only (see set_menu_item_text).
  void set_text_on_ui_thread(std::string text) const;
  void set_enabled_on_ui_thread(bool enabled) const;

  // A backend's rendering registers here to follow changes, and unregisters with the returned
  // id when it goes; `changed` is called on the UI thread. UI thread.
  uint64_t observe(std::function<void()> changed) const;
  void unobserve(uint64_t id) const;

  const std::shared_ptr<MenuItemState>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<MenuItemState> state_;
};

struct PredefinedItem {
  PredefinedKind kind = PredefinedKind::kSeparator;
  std::optional<std::string> text;     // replaces the platform's default text
  std::optional<AboutMetadata> about;  // for kAbout
};

struct SubmenuState;

class Submenu {
 public:
  Submenu() = default;
  explicit Submenu(std::shared_ptr<SubmenuState> state) : state_(std::move(state)) {}
  const std::shared_ptr<SubmenuState>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<SubmenuState> state_;
};

using MenuEntry = std::variant<MenuItem, PredefinedItem, Submenu>;

struct SubmenuState {
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

struct MenuState {
  std::vector<Submenu> submenus;
};

// A menu bar.
class Menu {
 public:
  Menu() = default;
  explicit Menu(std::shared_ptr<MenuState> state) : state_(std::move(state)) {}
  const std::shared_ptr<MenuState>& state() const { return state_; }
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<MenuState> state_;
};

// Menu operations; each runs on the UI thread (at once when called there, else dispatched and
// waited for) and fails when the event loop has ended. An accelerator text that
// parse_accelerator refuses fails create_menu_item; the about entry comes only from
// create_about_menu_item.
Result<Menu> create_menu_bar(const App& app);
Result<MenuItem> create_menu_item(const App& app, std::string id, std::string text, bool enabled,
                                  std::optional<std::string> accelerator);
Result<PredefinedItem> create_standard_menu_item(const App& app, PredefinedKind kind,
                                                 std::optional<std::string> text);
Result<PredefinedItem> create_about_menu_item(const App& app, std::optional<std::string> text,
                                              AboutMetadata about);
Result<Submenu> create_submenu(const App& app, std::string title, bool enabled,
                               std::vector<MenuEntry> entries);
Result<void> append_menu_entry(const App& app, const Menu& menu, const Submenu& submenu);

// Makes `menu` the application menu, shown by every window; returns the previous one. The
// listeners run before it returns. On the UI thread, waiting for it from other threads.
Result<std::optional<Menu>> set_application_menu(const App& app, Menu menu);
// The application menu, if one was set. Any thread.
std::optional<Menu> application_menu(const App& app);
// `listener` runs on the UI thread after each change of the application menu, until removed with
// the returned id (a window removes its own when it goes). A listener must not hold `app`
// strongly: the application keeps the listeners. UI thread.
uint64_t on_application_menu_changed(const App& app, std::function<void()> listener);
void remove_application_menu_listener(const App& app, uint64_t id);

// set_menu_item_text / set_menu_item_enabled: on the UI thread, waiting for it from other
// threads; an error when the event loop has ended.
Result<void> set_menu_item_text(const App& app, const MenuItem& item, std::string text);
Result<void> set_menu_item_enabled(const App& app, const MenuItem& item, bool enabled);

// The platform's text of a predefined entry: its own text when it has one, else the default.
std::string predefined_text(const PredefinedItem& item);
// A short stable name of the kind ("undo", "select-all", "close-window", ...), for tests and logs.
std::string_view predefined_kind_name(PredefinedKind kind);

// One line per entry, indented by depth, for tests and diagnostics: "File", "  New Window #new
// CmdOrCtrl+N", "  Quit vandrel (quit)", "  ---"; " [disabled]" marks what is disabled. UI thread.
std::vector<std::string> describe_menu(const Menu& menu);

}  // namespace vandrel::shell
