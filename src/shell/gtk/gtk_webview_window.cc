#include "shell/gtk/gtk_webview_window.h"

#include <utility>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_menu.h"
#include "shell/gtk/gtk_webview_window_impl.h"
#include "shell/gtk/webview_ipc.h"
#include "shell/menu.h"
#include "shell/window_core.h"

namespace vandrel::shell::gtk {
namespace {

// The GtkWebviewWindow of a web view, as the view's own data: the engine names only the view
// (downloads, for one).
constexpr char kWindowOfView[] = "vandrel-webview-window";

Error gone() { return Error("the native window is gone"); }

constexpr char kNoPopupsWithoutExtension[] =
    "pop-ups are refused: the page IPC extension is not installed";

// The application's icon on `window`, and as GTK's default on the windows it makes itself: the
// message dialogs and the About box, whose logo it also is.
void apply_window_icon(const App& app, GtkWindow* window) {
  const std::optional<RgbaImage>& icon = app.context().default_window_icon;
  if (!icon || icon->width == 0 || icon->height == 0 ||
      icon->rgba.size() != size_t{icon->width} * icon->height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window, pixbuf);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace

GtkWebviewWindow::GtkWebviewWindow(GtkBackend& backend, std::weak_ptr<AppCore> app,
                                   std::weak_ptr<WindowCore> core, std::string label)
    : backend_(backend), app_(std::move(app)), core_(std::move(core)), label_(std::move(label)) {}

GtkWebviewWindow::~GtkWebviewWindow() {
  if (window_ == nullptr) return;
  GtkWidget* window = window_;
  disconnect_signals();
  if (view_ != nullptr) g_object_set_data(G_OBJECT(view_), kWindowOfView, nullptr);
  window_ = nullptr;
  view_ = nullptr;
  inspector_ = nullptr;
  gtk_widget_destroy(window);
  if (accel_group_ != nullptr) g_object_unref(accel_group_);
  if (page_keys_ != nullptr) g_object_unref(page_keys_);
  stop_following_menu();
}

void GtkWebviewWindow::stop_following_menu() {
  if (menu_listener_ == 0) return;
  if (auto core = app_.lock()) remove_application_menu_listener(App(core), menu_listener_);
  menu_listener_ = 0;
}

Result<std::unique_ptr<GtkWebviewWindow>> GtkWebviewWindow::create(
    GtkBackend& backend, const App& app, const std::shared_ptr<WindowCore>& window) {
  const WindowAttributes& attributes = window->attributes;
  WebKitWebView* related = nullptr;
  if (!attributes.opener_label.empty()) {
    auto opener = app.core()->find_window(attributes.opener_label);
    auto* native = opener && !opener->destroyed
                       ? dynamic_cast<GtkWebviewWindow*>(opener->native.get())
                       : nullptr;
    if (native == nullptr || native->view() == nullptr)
      return fail("the opener \"" + attributes.opener_label + "\" has no web view");
    // Only the extension keeps a pop-up's page from loading remote content.
    if (!page_ipc_installed()) return fail(kNoPopupsWithoutExtension);
    related = native->view();
  }
  std::unique_ptr<GtkWebviewWindow> self(
      new GtkWebviewWindow(backend, app.core(), window, window->label));

  WebKitSettings* settings = webkit_settings_new();
  // Pages open their pop-ups from timers and promises too, not only from a click.
  g_object_set(settings, "enable-developer-extras", attributes.devtools ? TRUE : FALSE,
               "javascript-can-open-windows-automatically", TRUE, nullptr);
  if (related != nullptr) keep_popup_off_the_network(settings);
  // A related view shares its opener's user-content manager whatever it is given, so no page
  // script goes through one: the web-process extension gives each page its own.
  GObject* view = related != nullptr
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                              "related-view", related, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings, nullptr));
  g_object_unref(settings);
  self->view_ = WEBKIT_WEB_VIEW(view);
  g_object_set_data(view, kWindowOfView, self.get());
  self->inspector_ = webkit_web_view_get_inspector(self->view_);

  // An opener's pop-up is no application page: it gets its own scripts and no IPC global. The
  // engine loads a view made for its own new-window request itself.
  const bool engine_loads = related != nullptr && related == requesting_view_;
  connect_webview_ipc(backend.shared_from_this(), self->view_, window->label, related == nullptr,
                      attributes.initialization_scripts, attributes.world_initialization_scripts,
                      app.access_control());
  // Loaded at once: the setup message and the load reach the page's web process in the order
  // they were sent, so the extension knows the page's role before its first document. Waiting
  // for the extension's answer would only hold the first page back by a round trip through a
  // web process that is still starting.
  if (!engine_loads) webkit_web_view_load_uri(self->view_, attributes.url.c_str());
  // WebKitGTK hands drags and drops over the view to the page and has no drop handler of the
  // host's to turn off: `drag_drop_handler` needs nothing here.

  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* gtk_window = GTK_WINDOW(self->window_);
  if (attributes.title) gtk_window_set_title(gtk_window, attributes.title->c_str());
  apply_window_icon(app, gtk_window);
  self->accel_group_ = gtk_accel_group_new();
  gtk_window_add_accel_group(gtk_window, self->accel_group_);
  self->page_keys_ = gtk_accel_group_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  self->menu_slot_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), self->menu_slot_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(self->view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), box);

  if (attributes.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(self->view_), logical(attributes.min_inner_size->width),
                                logical(attributes.min_inner_size->height));
  }
  if (attributes.position) {
    gtk_window_move(gtk_window, logical(attributes.position->x), logical(attributes.position->y));
  }
  if (!attributes.focused) {
    self->wants_focus_ = false;
    gtk_window_set_focus_on_map(gtk_window, FALSE);
  }
  if (attributes.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(gtk_window, TRUE);
    gtk_window_set_skip_pager_hint(gtk_window, TRUE);
  }
  self->inner_size_ = attributes.inner_size;
  // Shown first: the window's default size takes the menu bar's height, which a hidden bar
  // does not have.
  gtk_widget_show_all(box);
  self->render_menu();

  std::weak_ptr<WindowCore> weak = window;
  self->menu_listener_ = on_application_menu_changed(app, [weak] {
    auto core = weak.lock();
    if (!core || core->destroyed) return;
    if (auto* native = dynamic_cast<GtkWebviewWindow*>(core->native.get())) native->render_menu();
  });

  self->connect_signals();
  if (engine_loads) {
    self->follows_window_properties_ = true;
    // Only the first view built during a request answers it.
    if (built_view_ == nullptr) built_view_ = self->view_;
  }
  return self;
}

void GtkWebviewWindow::connect_signals() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "ready-to-show", G_CALLBACK(on_ready_to_show), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "close", G_CALLBACK(on_close), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(view_, "key-press-event", G_CALLBACK(on_press), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  // Ahead of GtkWindow's own handler, which activates the accelerators before the focus widget
  // sees the key.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Before GTK's own handlers: GtkWindow's configure handler stops the signal, so a handler
  // connected after it never runs. GDK has stored the new size and state by then.
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active_changed), this);
}

void GtkWebviewWindow::disconnect_signals() {
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
}

Result<void> GtkWebviewWindow::alive() const {
  if (window_ == nullptr || view_ == nullptr) return std::unexpected(gone());
  return {};
}

Result<void> GtkWebviewWindow::evaluate_script(const std::string& script,
                                               const std::string& world) {
  if (auto ok = alive(); !ok) return ok;
  // The engine finds the world that the web-process extension made under that name.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                      nullptr, nullptr);
  return {};
}

Result<void> GtkWebviewWindow::navigate(const std::string& url) {
  if (auto ok = alive(); !ok) return ok;
  webkit_web_view_load_uri(view_, url.c_str());
  return {};
}

Result<void> GtkWebviewWindow::reload() {
  if (auto ok = alive(); !ok) return ok;
  // The engine would reload the page shown before the failed load.
  if (!failed_uri_.empty()) {
    webkit_web_view_load_uri(view_, failed_uri_.c_str());
  } else {
    webkit_web_view_reload(view_);
  }
  return {};
}

Result<std::string> GtkWebviewWindow::url() const {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  if (!failed_uri_.empty()) return failed_uri_;
  const char* uri = webkit_web_view_get_uri(view_);
  return std::string(uri != nullptr ? uri : "");
}

GtkWebviewWindow* GtkWebviewWindow::of_view(WebKitWebView* view) {
  if (view == nullptr) return nullptr;
  return static_cast<GtkWebviewWindow*>(g_object_get_data(G_OBJECT(view), kWindowOfView));
}

std::string GtkWebviewWindow::page_url() const {
  if (view_ == nullptr) return {};
  WebKitBackForwardListItem* current =
      webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_));
  const char* uri = current != nullptr ? webkit_back_forward_list_item_get_uri(current) : nullptr;
  return uri != nullptr ? uri : "";
}

Result<std::string> GtkWebviewWindow::title() const {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  const char* title = gtk_window_get_title(GTK_WINDOW(window_));
  return std::string(title != nullptr ? title : "");
}

Result<bool> GtkWebviewWindow::is_focused() const {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

// The inspector has a page of its own exactly while it is open, however it was opened or closed
// (the menu, its own close button, the page's context menu).
Result<bool> GtkWebviewWindow::are_developer_tools_open() const {
  if (auto ok = alive(); !ok) return std::unexpected(ok.error());
  return webkit_web_inspector_get_web_view(inspector_) != nullptr;
}

Result<void> GtkWebviewWindow::open_developer_tools() {
  if (auto ok = alive(); !ok) return ok;
  webkit_web_inspector_show(inspector_);
  return {};
}

Result<void> GtkWebviewWindow::close_developer_tools() {
  if (auto ok = alive(); !ok) return ok;
  webkit_web_inspector_close(inspector_);
  return {};
}

Result<void> GtkWebviewWindow::show() {
  if (auto ok = alive(); !ok) return ok;
  gtk_widget_show(window_);
  if (wants_focus_) gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<void> GtkWebviewWindow::set_focus() {
  if (auto ok = alive(); !ok) return ok;
  gtk_window_present(GTK_WINDOW(window_));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  return {};
}

Result<void> GtkWebviewWindow::destroy() {
  if (auto ok = alive(); !ok) return ok;
  // on_destroy reports Destroyed; this object may be gone afterwards.
  gtk_widget_destroy(window_);
  return {};
}

void GtkWebviewWindow::on_close(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  // The engine asks this for any window whose page calls window.close() on its first history
  // entry, application windows included; the window's core decides.
  bool close = false;
  self->report([&close](WindowCore& core) { close = core.page_close_requested(); });
  if (close) self->backend_.guarded([self] { (void)self->destroy(); });
}

gboolean GtkWebviewWindow::on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  if (self->view_ == nullptr || !is_page_key(self->page_keys_, event)) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(window);
  GtkWidget* view = GTK_WIDGET(self->view_);
  if (focus == nullptr || (focus != view && !gtk_widget_is_ancestor(focus, view)))
    return activate_page_key(self->page_keys_, window, event) ? TRUE : FALSE;
  // The view takes every key at once and hands it to the page. A key that neither the page
  // (preventDefault) nor the engine (its own editing command) used, the engine sends here
  // again, and the view then declines it: only then does the menu's entry act.
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  activate_page_key(self->page_keys_, window, event);
  // Not handed on: GtkWindow's handler would offer the key to the view once more.
  return TRUE;
}

gboolean GtkWebviewWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  self->report([](WindowCore& core) { core.window_event(WindowEventKind::kCloseRequested); });
  return FALSE;
}

void GtkWebviewWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  self->disconnect_signals();
  if (self->view_ != nullptr) g_object_set_data(G_OBJECT(self->view_), kWindowOfView, nullptr);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->inspector_ = nullptr;
  self->menu_slot_ = nullptr;
  if (self->accel_group_ != nullptr) g_object_unref(std::exchange(self->accel_group_, nullptr));
  if (self->page_keys_ != nullptr) g_object_unref(std::exchange(self->page_keys_, nullptr));
  self->stop_following_menu();
  self->report([](WindowCore& core) { core.window_event(WindowEventKind::kDestroyed); });
}

void GtkWebviewWindow::on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  const bool active = gtk_window_is_active(GTK_WINDOW(window)) != FALSE;
  self->report([active](WindowCore& core) {
    core.window_event(active ? WindowEventKind::kFocused : WindowEventKind::kBlurred);
  });
}

}  // namespace vandrel::shell::gtk
