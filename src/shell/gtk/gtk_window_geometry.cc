#include <algorithm>
#include <utility>
#include <vector>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_menu.h"
#include "shell/gtk/gtk_webview_window_impl.h"
#include "shell/menu.h"
#include "shell/window_core.h"
#include "shell/window_state.h"

// Sizes, positions and window states, and the menu bar that takes part of the window's height.

namespace vandrel::shell::gtk {

void GtkWebviewWindow::render_menu() {
  if (window_ == nullptr) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_slot_));
  for (GList* child = children; child != nullptr; child = child->next)
    gtk_widget_destroy(GTK_WIDGET(child->data));
  g_list_free(children);
  if (auto core = app_.lock()) {
    App app(core);
    if (auto menu = application_menu(app)) {
      GtkWidget* bar =
          render_menu_bar(app, *menu, GTK_WINDOW(window_), view_, accel_group_, page_keys_);
      if (bar != nullptr) {
        gtk_box_pack_start(GTK_BOX(menu_slot_), bar, FALSE, FALSE, 0);
        gtk_widget_show_all(bar);
      }
    }
  }
  // The inner size is the web view's: the window grows by the menu bar. Only until the window
  // is first shown; afterwards the user's size stands.
  if (inner_size_ && !gtk_widget_get_mapped(window_)) {
    gtk_window_set_default_size(GTK_WINDOW(window_), logical(inner_size_->width),
                                logical(inner_size_->height) + menu_height());
  }
}

int GtkWebviewWindow::menu_height() const {
  int height = 0;
  if (menu_slot_ != nullptr && gtk_widget_get_visible(menu_slot_))
    gtk_widget_get_preferred_height(menu_slot_, nullptr, &height);
  return height;
}

std::vector<ScreenArea> GtkWebviewWindow::screen_areas() const {
  std::vector<ScreenArea> areas;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // The primary monitor first; X servers without one name none, and the first then serves.
  const int count = gdk_display_get_n_monitors(display);
  for (int i = -1; i < count; ++i) {
    GdkMonitor* monitor = i < 0 ? primary : gdk_display_get_monitor(display, i);
    if (monitor == nullptr || (i >= 0 && monitor == primary)) continue;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0)
      areas.push_back(ScreenArea{area.x, area.y, area.width, area.height});
  }
  return areas;
}

WindowGeometry GtkWebviewWindow::geometry() const {
  WindowGeometry geometry;
  if (window_ == nullptr) return geometry;
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_get_size(window, &geometry.width, &geometry.height);
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  geometry.x = x;
  geometry.y = y;
  if (GdkWindow* gdk_window = gtk_widget_get_window(window_)) {
    const GdkWindowState state = gdk_window_get_state(gdk_window);
    geometry.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    geometry.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  geometry.visible = gtk_widget_get_visible(window_) != FALSE;
  geometry.decorated = gtk_window_get_decorated(window) != FALSE;
  return geometry;
}

void GtkWebviewWindow::apply_geometry(const WindowGeometry& saved) {
  if (window_ == nullptr) return;
  GtkWindow* window = GTK_WINDOW(window_);
  // The saved size is the window's, so its minimum is the web view's and the menu bar's.
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(GTK_WIDGET(view_), &min_width, &min_height);
  const WindowGeometry geometry = fit_window_geometry(saved, screen_areas(), std::max(min_width, 1),
                                                      std::max(min_height, 0) + menu_height());
  if (geometry.width > 0 && geometry.height > 0) {
    // The saved size is the window's own, menu bar included.
    inner_size_.reset();
    gtk_window_set_default_size(window, geometry.width, geometry.height);
    gtk_window_resize(window, geometry.width, geometry.height);
  }
  if (geometry.x && geometry.y) gtk_window_move(window, *geometry.x, *geometry.y);
  gtk_window_set_decorated(window, geometry.decorated ? TRUE : FALSE);
  if (geometry.maximized) gtk_window_maximize(window);
  if (geometry.fullscreen) gtk_window_fullscreen(window);
}

gboolean GtkWebviewWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  // What a window that is being hidden or destroyed reports is no place to come back to.
  if (!gtk_widget_get_mapped(self->window_)) return FALSE;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(self->window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(self->window_), &width, &height);
  const bool first = !self->configured_;
  const bool moved = first || x != self->last_x_ || y != self->last_y_;
  const bool resized = first || width != self->last_width_ || height != self->last_height_;
  self->configured_ = true;
  self->last_x_ = x;
  self->last_y_ = y;
  self->last_width_ = width;
  self->last_height_ = height;
  if (!moved && !resized) return FALSE;
  self->report([&](WindowCore& core) {
    if (moved) core.window_event(WindowEventKind::kMoved);
    if (resized && !core.destroyed) core.window_event(WindowEventKind::kResized);
    core.geometry_changed();
  });
  return FALSE;
}

gboolean GtkWebviewWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  if ((event->new_window_state & GDK_WINDOW_STATE_WITHDRAWN) != 0) return FALSE;
  auto* self = static_cast<GtkWebviewWindow*>(data);
  self->report([](WindowCore& core) { core.geometry_changed(); });
  return FALSE;
}

}  // namespace vandrel::shell::gtk
