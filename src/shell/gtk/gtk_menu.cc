/*
 * Builds GTK menu bars from the shell's menu model and connects their entries to the application,
 * the window and the web view. render_menu_bar makes one shared BarContext per bar, then
 * render_submenu walks the model recursively and makes each entry's widget through render_custom
 * or render_predefined. Each entry gets a heap EntryBinding that the widget's "destroy" handler
 * owns; it holds the shared context, a copy of the item, the model observer and any extra
 * accelerator closures. Activation runs through the backend's guard, so a bar whose backend is
 * gone does nothing. Keys a page should see first sit in the separate page_keys group, which
 * is_page_key and activate_page_key query and fire.
 */
#include "shell/gtk/gtk_menu.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/panic/panic.h"
#include "shell/accelerator.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_backend_impl.h"

namespace vandrel::shell::gtk {
namespace {

// bind_accelerator casts Accelerator::modifiers straight to GdkModifierType, which holds only
// while the shell's modifier bits equal GDK's masks.
static_assert(kModifierShift == uint32_t{GDK_SHIFT_MASK} &&
              kModifierControl == uint32_t{GDK_CONTROL_MASK} &&
              kModifierAlt == uint32_t{GDK_MOD1_MASK} &&
              kModifierSuper == uint32_t{GDK_SUPER_MASK});

// What every entry of one rendered bar acts on. The window and view are weak pointers, cleared
// by GObject when they go.
struct BarContext {
  BarContext(const App& app, GtkWindow* window_in, WebKitWebView* view_in, GtkAccelGroup* group,
             GtkAccelGroup* page_group)
      : core(app.core()),
        window(window_in),
        view(view_in),
        accel_group(group),
        page_keys(page_group) {
    // A backend other than GTK panics here. The backend is kept weak, so once it goes, guarded and
    // the activate handlers drop their work.
    auto* gtk_backend = dynamic_cast<GtkBackend*>(&app.backend());
    if (gtk_backend == nullptr) panic::panic("render_menu_bar needs an application on GTK");
    backend = gtk_backend->weak_from_this();
    // GObject writes null into the registered field when the object is finalized, so every action
    // tests window and view for null before using them.
    if (window != nullptr)
      g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    if (view != nullptr)
      g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    if (accel_group != nullptr) g_object_ref(accel_group);
    if (page_keys != nullptr) g_object_ref(page_keys);
  }
  // The weak-pointer registrations must be removed here, or GObject would later write null into
  // freed memory.
  ~BarContext() {
    if (window != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));
    if (view != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    if (accel_group != nullptr) g_object_unref(accel_group);
    if (page_keys != nullptr) g_object_unref(page_keys);
  }
  // Not copyable: the weak-pointer registrations point at this object's own fields, and a copy's
  // fields would not be cleared.
  BarContext(const BarContext&) = delete;
  BarContext& operator=(const BarContext&) = delete;

  // Runs `body` the way every GTK callback of the backend runs its C++.
  template <class F>
  void guarded(F&& body) {
    if (auto owner = backend.lock()) owner->guarded(std::forward<F>(body));
  }

  std::weak_ptr<AppCore> core;
  std::weak_ptr<GtkBackend> backend;
  GtkWindow* window;
  WebKitWebView* view;
  GtkAccelGroup* accel_group;
  GtkAccelGroup* page_keys;
};

// One rendered entry; freed with the widget's signal handlers.
struct EntryBinding {
  std::shared_ptr<BarContext> bar;
  MenuItem item;  // custom items only
  PredefinedItem predefined;
  // Handle returned by item.observe; on_destroy clears it so the observer is removed only once.
  std::optional<uint64_t> observer;
  std::vector<GClosure*> alternatives;  // accelerators not shown, bound in the entry's group
};

// Destroy notify of the "destroy" handler, the binding's only owner; the "activate" handlers share
// the same pointer without freeing it.
void release_binding(gpointer data, GClosure*) { delete static_cast<EntryBinding*>(data); }

// Stops following the model as soon as the widget is destroyed, before it is freed.
void on_destroy(GtkWidget*, gpointer data) {
  auto* binding = static_cast<EntryBinding*>(data);
  // std::exchange empties the observer and the closure list, so a later call finds nothing left to
  // undo.
  if (binding->observer) binding->item.unobserve(*std::exchange(binding->observer, std::nullopt));
  for (GClosure* closure : std::exchange(binding->alternatives, {})) {
    // A null group means the closure is no longer connected, so only this binding's own reference,
    // taken in bind_accelerator, remains to drop.
    if (GtkAccelGroup* group = gtk_accel_group_from_accel_closure(closure))
      gtk_accel_group_disconnect(group, closure);
    g_closure_unref(closure);
  }
}

void on_custom_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<EntryBinding*>(data);
  // A bar that outlives its backend ignores clicks on custom items.
  auto backend = binding->bar->backend.lock();
  if (!backend) return;
  const MenuEvent event{.id = binding->item.id()};
  backend->guarded([&] {
    // With no host, the event is dropped.
    if (auto host = backend->host()) host->menu_event(event);
  });
}

void run_editing_command(WebKitWebView* view, const char* command) {
  if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
}

void toggle_fullscreen(GtkWindow* window) {
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
  // An unrealized window has no GdkWindow and counts as not full screen, so the toggle makes it
  // full screen.
  const bool fullscreen =
      native != nullptr && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  if (fullscreen) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

void show_about(GtkWindow* window, const AboutMetadata& about) {
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* box = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(box, about.name.c_str());
  gtk_about_dialog_set_version(box, about.version.c_str());
  // The application's icon as the logo, not the theme's missing-image placeholder.
  if (GdkPixbuf* icon = window != nullptr ? gtk_window_get_icon(window) : nullptr)
    gtk_about_dialog_set_logo(box, icon);
  // Without a window the dialog stands alone; with one, it sits above it and goes with it.
  if (window != nullptr) gtk_window_set_transient_for(GTK_WINDOW(dialog), window);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  // gtk_widget_destroy takes the dialog as its one argument and ignores the rest, so any response,
  // closing included, destroys the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

void on_predefined_activate(GtkMenuItem*, gpointer data) {
  auto* binding = static_cast<EntryBinding*>(data);
  // Copies: an action may destroy the window, and with it this entry's binding.
  const std::shared_ptr<BarContext> shared_bar = binding->bar;
  const PredefinedItem entry = binding->predefined;
  BarContext& bar = *shared_bar;
  bar.guarded([&] {
    // Read once: the weak pointer may already be null if the window was destroyed, and each case
    // below checks it.
    GtkWindow* window = bar.window;
    switch (entry.kind) {
      case PredefinedKind::kUndo:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_UNDO);
      case PredefinedKind::kRedo:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_REDO);
      case PredefinedKind::kCut:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_CUT);
      case PredefinedKind::kCopy:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_COPY);
      case PredefinedKind::kPaste:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_PASTE);
      case PredefinedKind::kSelectAll:
        return run_editing_command(bar.view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      case PredefinedKind::kSeparator:
        return;
      case PredefinedKind::kFullscreen:
        if (window != nullptr) toggle_fullscreen(window);
        return;
      case PredefinedKind::kMinimize:
        if (window != nullptr) gtk_window_iconify(window);
        return;
      case PredefinedKind::kMaximize:
        if (window == nullptr) return;
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
        return;
      case PredefinedKind::kCloseWindow:
        if (window != nullptr) gtk_window_close(window);
        return;
      case PredefinedKind::kQuit:
        // Asks for exit with code 0, and only while the application core still exists.
        if (auto core = bar.core.lock()) App(core).request_exit(0);
        return;
      case PredefinedKind::kAbout:
        // Without metadata the dialog shows empty name and version strings.
        show_about(window, entry.about.value_or(AboutMetadata{}));
        return;
    }
  });
}

// Called by the bar's accel group for a key that the menu does not show, such as Control+=.
gboolean on_alternative_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  // `data` is the menu item given to g_cclosure_new in bind_accelerator.
  GtkWidget* widget = GTK_WIDGET(data);
  // The same test as for the shown accelerator: a disabled item or submenu takes no key.
  if (!gtk_widget_can_activate_accel(widget, g_signal_lookup("activate", GTK_TYPE_MENU_ITEM)))
    return FALSE;
  gtk_menu_item_activate(GTK_MENU_ITEM(data));
  // TRUE tells the accel group the key was handled, so it goes no further.
  return TRUE;
}

// The shown accelerator goes through the widget with GTK_ACCEL_VISIBLE, so it appears beside the
// label. Each alternative keyval is bound on the group with the same modifiers but stays hidden. A
// null group or an invalid main key binds nothing, alternatives included.
void bind_accelerator(GtkWidget* widget, EntryBinding& binding, const Accelerator& accelerator,
                      GtkAccelGroup* group) {
  const auto modifiers = static_cast<GdkModifierType>(accelerator.modifiers);
  if (group == nullptr || !gtk_accelerator_valid(accelerator.keyval, modifiers)) return;
  gtk_widget_add_accelerator(widget, "activate", group, accelerator.keyval, modifiers,
                             GTK_ACCEL_VISIBLE);
  for (uint32_t keyval : accelerator.alternative_keyvals) {
    // g_cclosure_new returns a floating closure: ref then sink leave exactly one reference owned
    // by the binding, and gtk_accel_group_connect takes the group's own, so on_destroy can
    // disconnect and unref independently.
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_alternative_key), widget, nullptr);
    g_closure_ref(closure);
    g_closure_sink(closure);
    // Empty flags: the key is neither shown nor locked.
    gtk_accel_group_connect(group, keyval, modifiers, GtkAccelFlags{}, closure);
    binding.alternatives.push_back(closure);
  }
}

// Ownership of the new binding passes to the "destroy" handler at once. Callers fill its fields
// afterwards, and the pointer stays valid until the widget is finalized.
EntryBinding* bind(GtkWidget* widget, const std::shared_ptr<BarContext>& bar) {
  auto* binding = new EntryBinding;
  binding->bar = bar;
  g_signal_connect_data(widget, "destroy", G_CALLBACK(on_destroy), binding, release_binding,
                        GConnectFlags{});
  return binding;
}

// The entries whose keys a page may use for itself: it gets them first, as in a browser, and
// cancels the entry's action by handling them.
bool page_takes_key_first(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::kUndo:
    case PredefinedKind::kRedo:
    case PredefinedKind::kCut:
    case PredefinedKind::kCopy:
    case PredefinedKind::kPaste:
    case PredefinedKind::kSelectAll:
    case PredefinedKind::kFullscreen:
      return true;
    // Close, quit and the other window entries stay in the window's group, where GTK handles their
    // keys before the page.
    default:
      return false;
  }
}

// The predefined entries' usual keys; the others have none.
std::optional<Accelerator> predefined_accelerator(PredefinedKind kind) {
  const char* text = nullptr;
  switch (kind) {
    case PredefinedKind::kUndo:
      text = "Ctrl+Z";
      break;
    case PredefinedKind::kRedo:
      text = "Ctrl+Shift+Z";
      break;
    case PredefinedKind::kCut:
      text = "Ctrl+X";
      break;
    case PredefinedKind::kCopy:
      text = "Ctrl+C";
      break;
    case PredefinedKind::kPaste:
      text = "Ctrl+V";
      break;
    case PredefinedKind::kSelectAll:
      text = "Ctrl+A";
      break;
    case PredefinedKind::kFullscreen:
      text = "F11";
      break;
    case PredefinedKind::kCloseWindow:
      text = "Ctrl+W";
      break;
    case PredefinedKind::kQuit:
      text = "Ctrl+Q";
      break;
    default:
      return std::nullopt;
  }
  auto parsed = parse_accelerator(text);
  // Text that fails to parse leaves the entry without a key.
  return parsed ? std::optional<Accelerator>(*parsed) : std::nullopt;
}

GtkWidget* render_custom(const std::shared_ptr<BarContext>& bar, const MenuItem& item) {
  GtkWidget* widget = gtk_menu_item_new_with_label(item.text().c_str());
  gtk_widget_set_sensitive(widget, item.enabled());
  auto* binding = bind(widget, bar);
  binding->item = item;
  if (item.accelerator()) {
    // Accelerator text that does not parse leaves the item shown without a key.
    if (auto accelerator = parse_accelerator(*item.accelerator()))
      bind_accelerator(widget, *binding, *accelerator, bar->accel_group);
  }
  // Weak: the item keeps its observers, and this one must not keep the item.
  std::weak_ptr<MenuItemState> weak = item.state();
  // The raw widget pointer is safe to capture because on_destroy removes this observer before the
  // widget is freed.
  binding->observer = item.observe([widget, weak] {
    if (auto state = weak.lock()) {
      // Wraps the live state in a MenuItem handle to read its current text and enabled flag.
      const MenuItem current(std::move(state));
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget), current.text().c_str());
      gtk_widget_set_sensitive(widget, current.enabled());
    }
  });
  g_signal_connect(widget, "activate", G_CALLBACK(on_custom_activate), binding);
  return widget;
}

GtkWidget* render_predefined(const std::shared_ptr<BarContext>& bar, const PredefinedItem& entry) {
  // Separators get no binding, accelerator or activate handler.
  if (entry.kind == PredefinedKind::kSeparator) return gtk_separator_menu_item_new();
  GtkWidget* widget = gtk_menu_item_new_with_label(predefined_text(entry).c_str());
  auto* binding = bind(widget, bar);
  binding->predefined = entry;
  if (auto accelerator = predefined_accelerator(entry.kind)) {
    // A page-first entry with page_keys given goes there. For example, Copy with page_keys set
    // binds to page_keys, Quit binds to accel_group, and Copy without page_keys binds to
    // accel_group.
    GtkAccelGroup* group = bar->page_keys != nullptr && page_takes_key_first(entry.kind)
                               ? bar->page_keys
                               : bar->accel_group;
    bind_accelerator(widget, *binding, *accelerator, group);
  }
  g_signal_connect(widget, "activate", G_CALLBACK(on_predefined_activate), binding);
  return widget;
}

GtkWidget* render_submenu(const std::shared_ptr<BarContext>& bar, const SubmenuState& submenu) {
  GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
  gtk_widget_set_sensitive(title, submenu.enabled);
  GtkWidget* menu = gtk_menu_new();
  if (bar->accel_group != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), bar->accel_group);
  for (const auto& entry : submenu.entries) {
    GtkWidget* child = nullptr;
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
      // An empty MenuItem handle produces no widget and is skipped.
      if (*item) child = render_custom(bar, *item);
    } else if (const auto* predefined = std::get_if<PredefinedItem>(&entry)) {
      child = render_predefined(bar, *predefined);
    } else if (const auto& nested = std::get<Submenu>(entry).state()) {
      child = render_submenu(bar, *nested);
    }
    if (child != nullptr) gtk_menu_shell_append(GTK_MENU_SHELL(menu), child);
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
  return title;
}

// Several bars may share one group; this check keeps the window from getting it twice. The list
// belongs to GTK and is not freed here.
bool has_accel_group(GtkWindow* window, GtkAccelGroup* group) {
  for (GSList* it = gtk_accel_groups_from_object(G_OBJECT(window)); it != nullptr; it = it->next) {
    if (it->data == group) return true;
  }
  return false;
}

// A key as the accelerators name it: lower case, without the lock and other non-modifier bits.
std::pair<guint, GdkModifierType> accelerator_key(const GdkEventKey* event) {
  // For example, Control+Shift+Z with Caps Lock on arrives as keyval Z with the lock bit set. The
  // result is z with only Control and Shift.
  return {gdk_keyval_to_lower(event->keyval),
          static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask())};
}

}  // namespace

bool is_page_key(GtkAccelGroup* page_keys, const GdkEventKey* event) {
  if (page_keys == nullptr) return false;
  const auto [key, modifiers] = accelerator_key(event);
  guint entries = 0;
  // The returned array belongs to the group and is not freed; a key counts only when at least one
  // entry is bound to it.
  return gtk_accel_group_query(page_keys, key, modifiers, &entries) != nullptr && entries > 0;
}

bool activate_page_key(GtkAccelGroup* page_keys, GtkWindow* window, const GdkEventKey* event) {
  if (!is_page_key(page_keys, event)) return false;
  const auto [key, modifiers] = accelerator_key(event);
  // gtk_accel_group_activate takes the accelerator as a quark of its name, built here from the
  // normalized key and modifiers.
  gchar* name = gtk_accelerator_name(key, modifiers);
  const GQuark quark = g_quark_from_string(name);
  g_free(name);
  // The closure gtk_widget_add_accelerator connected still tests whether its widget can activate,
  // so a disabled entry gives false.
  return gtk_accel_group_activate(page_keys, quark, G_OBJECT(window), key, modifiers) != FALSE;
}

GtkWidget* render_menu_bar(const App& app, const Menu& menu, GtkWindow* window, WebKitWebView* view,
                           GtkAccelGroup* accel_group, GtkAccelGroup* page_keys) {
  GtkAccelGroup* own_group = nullptr;
  // With neither a group nor a window, no group is made and bind_accelerator binds no keys.
  if (accel_group == nullptr && window != nullptr) accel_group = own_group = gtk_accel_group_new();
  if (window != nullptr && accel_group != nullptr && !has_accel_group(window, accel_group))
    gtk_window_add_accel_group(window, accel_group);
  auto bar = std::make_shared<BarContext>(app, window, view, accel_group, page_keys);
  // Dropped only after both the window and the context took their own references, so the new group
  // lives as long as they do.
  if (own_group != nullptr) g_object_unref(own_group);

  GtkWidget* widget = gtk_menu_bar_new();
  // An empty menu yields an empty bar.
  if (menu) {
    for (const auto& submenu : menu.state()->submenus) {
      if (submenu)
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), render_submenu(bar, *submenu.state()));
    }
  }
  gtk_widget_show_all(widget);
  return widget;
}

}  // namespace vandrel::shell::gtk
