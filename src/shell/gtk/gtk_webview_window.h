#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/backend.h"
#include "shell/window_state.h"

namespace vandrel::shell::gtk {

class GtkBackend;

// One GtkWindow holding a vertical box of [menu bar slot][WebKitWebView]; reports the web
// view's and the window's signals to its WindowCore. UI thread. The widgets and requests are in
// gtk_webview_window.cc, sizes and states in gtk_window_geometry.cc, the web view's navigation,
// new-window and page-load signals in gtk_webview_navigation.cc.
class GtkWebviewWindow final : public NativeWindow {
 public:
  // The web view whose new-window request is being answered. A window built meanwhile as its
  // related view is handed to the engine, which loads the requested page into it itself; only
  // that fresh view (`built_view_`) may answer the request: the engine takes no view twice.
  static inline WebKitWebView* requesting_view_ = nullptr;
  static inline WebKitWebView* built_view_ = nullptr;

  static Result<std::unique_ptr<GtkWebviewWindow>> create(
      GtkBackend& backend, const App& app, const std::shared_ptr<WindowCore>& window);
  ~GtkWebviewWindow() override;

  // The live window that shows `view`, or null.
  static GtkWebviewWindow* of_view(WebKitWebView* view);

  // Null once the window is gone.
  WebKitWebView* view() const { return view_; }
  GtkWindow* window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }
  const std::string& label() const { return label_; }
  // The address of the document the view shows: its current history entry, which a load that
  // has not committed yet does not change. Empty before the first document.
  std::string page_url() const;

  Result<void> evaluate_script(const std::string& script, const std::string& world) override;
  Result<void> navigate(const std::string& url) override;
  Result<void> reload() override;
  Result<std::string> url() const override;
  Result<std::string> title() const override;
  Result<bool> is_focused() const override;
  Result<bool> are_developer_tools_open() const override;
  Result<void> open_developer_tools() override;
  Result<void> close_developer_tools() override;
  Result<void> show() override;
  Result<void> set_focus() override;
  Result<void> destroy() override;
  WindowGeometry geometry() const override;
  void apply_geometry(const WindowGeometry& geometry) override;

  // Renders the application menu into the window's menu bar slot again.
  void render_menu();

 private:
  GtkWebviewWindow(GtkBackend& backend, std::weak_ptr<AppCore> app, std::weak_ptr<WindowCore> core,
                   std::string label);
  Result<void> alive() const;
  // The menu bar's height once shown (0 without one), and the monitors' work areas, the primary
  // one first.
  int menu_height() const;
  std::vector<ScreenArea> screen_areas() const;
  void connect_signals();
  void disconnect_signals();
  void stop_following_menu();
  template <class F>
  void report(F&& body);

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  // A response of a navigation let through only in case it was a sub-frame's. True: decided.
  bool decide_sub_frame_response(WebKitResponsePolicyDecision* decision);
  UserGesture gesture_of(WebKitNavigationAction* action) const;
  // The settings of a pop-up's view: what it may load stays off the network.
  static void keep_popup_off_the_network(WebKitSettings* settings);
  static gboolean on_press(GtkWidget*, GdkEvent*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void on_ready_to_show(WebKitWebView*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                        gpointer self);
  static void on_close(WebKitWebView*, gpointer self);
  static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_active_changed(GObject*, GParamSpec*, gpointer self);

  GtkBackend& backend_;
  const std::weak_ptr<AppCore> app_;
  const std::weak_ptr<WindowCore> core_;
  GtkWidget* window_ = nullptr;
  GtkWidget* menu_slot_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebInspector* inspector_ = nullptr;
  const std::string label_;
  GtkAccelGroup* accel_group_ = nullptr;
  // The keys a page gets before the menu does (see render_menu_bar); never added to the window.
  GtkAccelGroup* page_keys_ = nullptr;
  // The address of the last navigation the hook admitted, reported when its load starts.
  std::string pending_uri_;
  // The load-failed hook took the current load's failure over: its Finished is not reported.
  bool load_failure_taken_ = false;
  // The address of the last main-frame load that failed without the hook taking it over, while
  // no other load has started: the page the view names and reloads, as a browser's error page
  // does. The engine itself keeps naming the page before it.
  std::string failed_uri_;
  // Navigations the hook refused that may be a sub-frame's, until their responses say whose; by
  // the hash of their URLs, which a page can make as long as it likes.
  std::deque<size_t> sub_frame_only_;
  bool wants_focus_ = true;
  // The inner size asked for, applied once the menu bar's height is known.
  std::optional<LogicalSize> inner_size_;
  // Set for a window made as the answer to its opener's new-window request: the page the
  // engine then opens in it brings its own geometry.
  bool follows_window_properties_ = false;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;
  bool configured_ = false;
  uint64_t menu_listener_ = 0;
};

}  // namespace vandrel::shell::gtk
