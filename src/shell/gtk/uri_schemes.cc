/*
 * Routes requests for custom URI schemes on WebKit's default context to the application host that
 * owns each scheme. route_uri_scheme records the owner in a process-wide table and registers the
 * scheme with WebKit only the first time. on_uri_scheme_request looks up the owner under the
 * table's mutex, reads the request and passes it to the host with a responder. That responder
 * shares a PendingSchemeRequest, which holds a reference to the WebKit request and finishes it on
 * the UI thread, either with the host's response or, once dropped unanswered, with an error.
 */
#include "shell/gtk/uri_schemes.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <strings.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "shell/gtk/gtk_backend_impl.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kNoResponse[] = "the scheme handler gave no response";
constexpr char kNoApplication[] = "no application serves this scheme";

// Owners are weak, so a scheme whose backend is gone fails its requests instead of keeping the
// backend alive. The registered set lists schemes already given to WebKit, which stay registered
// for the whole process.
struct SchemeRoutes {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<GtkBackend>> owners;
  std::set<std::string> registered;
};

SchemeRoutes& scheme_routes() {
  // Allocated once and never deleted, so the table stays usable even during static destruction.
  static auto* routes = new SchemeRoutes;
  return *routes;
}

SchemeRequest read_scheme_request(WebKitURISchemeRequest* request) {
  SchemeRequest read;
  if (const char* uri = webkit_uri_scheme_request_get_uri(request)) read.uri = uri;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A request that reports no method is treated as "GET".
  read.method = method != nullptr ? method : "GET";
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // A view created without the label leaves webview_label empty.
    auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kWebviewLabelKey));
    if (label != nullptr) read.webview_label = label;
  }
  return read;
}

void finish_with_response(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // g_bytes_new copies the body, so the stream does not depend on the lifetime of `response`.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
    // WebKit takes the MIME type from here, not from the header list.
    if (strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // Only this function's own references are released here, after the request has been finished.
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// One request in flight. Its answer may come from any thread and is carried to the UI thread; a
// request that is never answered fails its load instead of leaving it hanging.
class PendingSchemeRequest {
 public:
  PendingSchemeRequest(WebKitURISchemeRequest* request, std::weak_ptr<GtkBackend> backend,
                       std::thread::id ui_thread)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        backend_(std::move(backend)),
        ui_thread_(ui_thread) {}
  PendingSchemeRequest(const PendingSchemeRequest&) = delete;
  PendingSchemeRequest& operator=(const PendingSchemeRequest&) = delete;

  // request_ is still set only when respond never ran, so an unanswered request fails its load
  // with kNoResponse.
  ~PendingSchemeRequest() {
    if (request_ == nullptr) return;
    WebKitURISchemeRequest* request = request_;
    on_ui_thread([request] {
      finish_with_error(request, kNoResponse);
      g_object_unref(request);
    });
  }

  void respond(SchemeResponse response) {
    // Clearing request_ makes a second respond do nothing and stops the destructor from failing a
    // request that was answered.
    WebKitURISchemeRequest* request = std::exchange(request_, nullptr);
    if (request == nullptr) return;
    on_ui_thread([request, response = std::move(response)] {
      finish_with_response(request, response);
      g_object_unref(request);
    });
  }

 private:
  // WebKit objects belong to the UI thread; once its loop is gone they are left as they are.
  void on_ui_thread(std::function<void()> job) {
    if (std::this_thread::get_id() == ui_thread_) {
      job();
      return;
    }
    if (auto backend = backend_.lock()) backend->post(std::move(job));
  }

  WebKitURISchemeRequest* request_;
  std::weak_ptr<GtkBackend> backend_;
  std::thread::id ui_thread_;
};

void on_uri_scheme_request(WebKitURISchemeRequest* request, gpointer scheme_name) {
  const std::string scheme = static_cast<const char*>(scheme_name);
  std::shared_ptr<GtkBackend> owner;
  {
    auto& routes = scheme_routes();
    std::lock_guard lock(routes.mutex);
    if (auto found = routes.owners.find(scheme); found != routes.owners.end())
      owner = found->second.lock();
  }
  // A live owner without a host fails the request just as a missing owner does.
  std::shared_ptr<BackendHost> host = owner ? owner->host() : nullptr;
  if (!host) {
    finish_with_error(request, kNoApplication);
    return;
  }
  // The responder's copies keep `pending` alive. When the last copy is destroyed without
  // responding, the destructor fails the load.
  auto pending = std::make_shared<PendingSchemeRequest>(request, owner, owner->ui_thread());
  const SchemeRequest read = read_scheme_request(request);
  owner->guarded([&] {
    host->scheme_request(scheme, read, SchemeResponder([pending](SchemeResponse response) {
                           pending->respond(std::move(response));
                         }));
  });
}

}  // namespace

void route_uri_scheme(const std::string& scheme, std::weak_ptr<GtkBackend> owner) {
  auto& routes = scheme_routes();
  std::lock_guard lock(routes.mutex);
  // The owner is overwritten on every call, so registering a scheme again moves it to the new
  // owner.
  routes.owners[scheme] = std::move(owner);
  // If insert reports the scheme as already present, WebKit registration and the security flags
  // are skipped, so each scheme is registered only once.
  if (!routes.registered.insert(scheme).second) return;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_uri_scheme_request,
                                         g_strdup(scheme.c_str()), g_free);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace vandrel::shell::gtk
