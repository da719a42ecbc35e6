#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "shell/app.h"
#include "shell/app_core.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/gtk_webview_window_impl.h"
#include "shell/window_core.h"

// The web view's navigation policy, new-window requests, page loads and web process ends.

namespace vandrel::shell::gtk {
namespace {

// Marks the web view whose new-window request is being answered while the hook runs.
class RequestingView {
 public:
  explicit RequestingView(WebKitWebView* view)
      : previous_(std::exchange(GtkWebviewWindow::requesting_view_, view)),
        previous_built_(std::exchange(GtkWebviewWindow::built_view_, nullptr)) {}
  ~RequestingView() {
    GtkWebviewWindow::requesting_view_ = previous_;
    GtkWebviewWindow::built_view_ = previous_built_;
  }

 private:
  WebKitWebView* previous_;
  WebKitWebView* previous_built_;
};

// Refused navigations held back for their responses; a page that keeps adding frames whose
// loads never answer drops the oldest.
constexpr size_t kMaxSubFrameOnly = 64;

bool is_data_url(const char* uri) { return g_ascii_strncasecmp(uri, "data:", 5) == 0; }

// What a pop-up's page could otherwise reach past the web-process extension, which sees only
// the requests of the engine's loader: WebSockets, and the hints that open connections or look
// names up ahead of a load.
constexpr const char* kPopupFeaturesOff[] = {"WebSocket", "LinkPreconnect", "LinkDNSPrefetch"};

}  // namespace

gboolean GtkWebviewWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
    return self->decide_sub_frame_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  // New-window actions go on to "create", where the new-window hook answers them.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = requested != nullptr ? requested : "";
  const UserGesture gesture = self->gesture_of(action);
  bool allow = false;
  self->report([&](WindowCore& core) { allow = core.navigation_requested(uri, gesture); });
  if (allow) {
    self->pending_uri_ = uri;
    return FALSE;
  }
  // WebKitGTK asks here for sub-frames too, without saying which frame. A refused data: URL goes
  // on, since a sub-frame's is none of the main frame's rule; its response tells which frame it
  // is for. (Pages cannot take the top frame to one: WebKit refuses that itself.)
  if (is_data_url(uri.c_str())) {
    if (self->sub_frame_only_.size() >= kMaxSubFrameOnly) self->sub_frame_only_.pop_front();
    self->sub_frame_only_.push_back(std::hash<std::string>{}(uri));
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool GtkWebviewWindow::decide_sub_frame_response(WebKitResponsePolicyDecision* decision) {
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(decision));
  if (uri == nullptr || sub_frame_only_.empty()) return false;
  auto held = std::find(sub_frame_only_.begin(), sub_frame_only_.end(),
                        std::hash<std::string>{}(std::string(uri)));
  if (held == sub_frame_only_.end()) return false;
  sub_frame_only_.erase(held);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return true;
}

UserGesture GtkWebviewWindow::gesture_of(WebKitNavigationAction* action) const {
  if (!webkit_navigation_action_is_user_gesture(action)) return std::nullopt;
  return backend_.user_presses();
}

void GtkWebviewWindow::keep_popup_off_the_network(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    for (const char* off : kPopupFeaturesOff) {
      if (std::strcmp(id, off) == 0) webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

gboolean GtkWebviewWindow::on_press(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkWebviewWindow*>(data)->backend_.count_user_press();
  return FALSE;
}

GtkWidget* GtkWebviewWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                       gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  GtkWidget* answer = nullptr;
  WebKitWebView* requester = self->view_;
  // The page's window features reach WebKitGTK's new view only later, at ready-to-show; the
  // hook sees none and the new window takes them then.
  NewWindowFeatures features;
  features.user_gesture = self->gesture_of(action);
  self->report([&](WindowCore& core) {
    RequestingView requesting(requester);
    NewWindowAnswer reply = core.new_window_requested(uri ? uri : "", std::move(features));
    // kAllow would need a window of the engine's own making, which this platform does not
    // have: it opens nothing, like kDeny.
    if (reply.kind != NewWindowAnswer::Kind::kUseWindow) return;
    auto* target = dynamic_cast<GtkWebviewWindow*>(reply.window->native.get());
    // The engine takes only a view related to the requester and made for this very request;
    // any other window (an earlier pop-up, an unrelated one) opens nothing.
    if (target != nullptr && target->view_ != nullptr && target->view_ == built_view_)
      answer = GTK_WIDGET(target->view_);
  });
  return answer;
}

void GtkWebviewWindow::on_ready_to_show(WebKitWebView*, gpointer data) {
  auto* self = static_cast<GtkWebviewWindow*>(data);
  if (!self->follows_window_properties_ || self->window_ == nullptr) return;
  auto core = self->core_.lock();
  if (!core) return;
  GdkRectangle requested{};
  webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(self->view_),
                                        &requested);
  GtkWindow* window = GTK_WINDOW(self->window_);
  if (!core->attributes.inner_size && requested.width > 0 && requested.height > 0) {
    self->inner_size_ =
        LogicalSize{static_cast<double>(requested.width), static_cast<double>(requested.height)};
    self->render_menu();
    if (gtk_widget_get_mapped(self->window_)) {
      gtk_window_resize(window, requested.width, requested.height);
    }
  }
  if (!core->attributes.position && (requested.x != 0 || requested.y != 0))
    gtk_window_move(window, requested.x, requested.y);
}

void GtkWebviewWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* self = static_cast<GtkWebviewWindow*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::string url = uri != nullptr ? uri : "";
  // For a navigation a script started, the view still names the previous page when the load
  // starts; the page being loaded is the one the last admitted navigation asked for.
  if (event == WEBKIT_LOAD_STARTED && !self->pending_uri_.empty()) url = self->pending_uri_;
  if (event == WEBKIT_LOAD_STARTED) {
    self->pending_uri_.clear();
    self->failed_uri_.clear();
  }
  if (std::exchange(self->load_failure_taken_, false) && event == WEBKIT_LOAD_FINISHED) return;
  // The view still names the page before a failed load; the load that finished is the failed one.
  if (event == WEBKIT_LOAD_FINISHED && !self->failed_uri_.empty()) url = self->failed_uri_;
  self->report([&](WindowCore& core) {
    core.page_loaded(
        url, event == WEBKIT_LOAD_STARTED ? PageLoadEvent::kStarted : PageLoadEvent::kFinished);
  });
}

gboolean GtkWebviewWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri,
                                          GError* error, gpointer data) {
  // A load that another navigation replaced, or that the navigation hook or a download stopped,
  // did not fail: it gives no hook call and, as before, no error page.
  if (error == nullptr ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
    return FALSE;
  }
  auto* self = static_cast<GtkWebviewWindow*>(data);
  const std::string url = uri != nullptr ? uri : "";
  const std::string text = error->message != nullptr ? error->message : "";
  bool taken = false;
  self->report([&](WindowCore& core) { taken = core.page_load_failed(url, text); });
  // WebKitGTK reports Finished right after this signal, for the failed load.
  if (taken) {
    self->load_failure_taken_ = true;
  } else {
    self->failed_uri_ = url;
  }
  return taken ? TRUE : FALSE;
}

void GtkWebviewWindow::on_web_process_terminated(WebKitWebView*,
                                                 WebKitWebProcessTerminationReason reason,
                                                 gpointer data) {
  // An ending the program asked for is no crash.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* self = static_cast<GtkWebviewWindow*>(data);
  self->report([](WindowCore& core) { core.web_process_crashed(); });
}

}  // namespace vandrel::shell::gtk
