#include "shell/gtk/webview_ipc.h"

#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/panic/panic.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/gtk/uri_schemes.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kHandlerName[] = "vandrelIpc";
constexpr char kInvalidMessage[] = "invalid IPC message";
constexpr char kNoApplication[] = "no application serves this web view";
constexpr char kNoReply[] = "the command gave no reply";

std::string error_reply(const std::string& text) {
  return json::write_json_compact(json::Value{{"ok", false}, {"error", text}});
}

// Top-level pages only, before the page's own scripts.
std::string page_script(const std::string& key) {
  return std::string(R"JS((() => {
  const handler = window.webkit?.messageHandlers?.)JS") +
         kHandlerName + R"JS(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const key = ")JS" +
         key + R"JS(";
  const invoke = (command, args = {}) =>
    post(JSON.stringify({ key, command: String(command), args })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  Object.defineProperty(window, ")JS" +
         kPageIpcGlobal +
         R"JS(", { value: Object.freeze({ invoke }) });
})();
)JS";
}

struct IpcLink {
  std::weak_ptr<GtkBackend> backend;
  WebKitWebView* view;  // weak: cleared when the web view goes
  std::string label;
};

// The reply text of one call: a JSON object with "ok" and "value" or "error".
std::string serve(GtkBackend& backend, const std::string& message, const IpcLink& link) {
  json::Value call = json::Value::parse(message, nullptr, false);
  if (!call.is_object() || call.value("key", "") != backend.ipc_key() ||
      !call.contains("command") || !call["command"].is_string()) {
    return error_reply(kInvalidMessage);
  }
  auto host = backend.host();
  if (!host) return error_reply(kNoApplication);
  // The web view's own record of its page: a page could claim any URL.
  const char* uri = webkit_web_view_get_uri(link.view);
  InvokeRequest request{.command = call["command"].get<std::string>(),
                        .arguments = call.value("args", json::Value::object()),
                        .window_label = link.label,
                        .webview_label = link.label,
                        .page_url = uri != nullptr ? uri : ""};
  std::string text = error_reply(kNoReply);
  backend.guarded([&] {
    InvokeReply reply = host->invoke(request);
    text = reply ? json::write_json_compact(json::Value{{"ok", true}, {"value", *reply}})
                 : error_reply(reply.error());
  });
  return text;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* link = static_cast<IpcLink*>(data);
  auto backend = link->backend.lock();
  std::string answer = error_reply(kNoApplication);
  if (backend && link->view != nullptr) {
    gchar* text = jsc_value_to_string(value);
    answer = serve(*backend, text != nullptr ? text : "", *link);
    g_free(text);
  }
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void release_link(gpointer data, GClosure*) {
  auto* link = static_cast<IpcLink*>(data);
  if (link->view != nullptr)
    g_object_remove_weak_pointer(G_OBJECT(link->view), reinterpret_cast<gpointer*>(&link->view));
  delete link;
}

}  // namespace

void connect_webview_ipc(const App& app, WebKitWebView* view, const std::string& label) {
  auto* backend = dynamic_cast<GtkBackend*>(&app.backend());
  if (backend == nullptr) panic::panic("connect_webview_ipc needs an application on GTK");
  g_object_set_data_full(G_OBJECT(view), kWebviewLabelKey, g_strdup(label.c_str()), g_free);

  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  auto* link = new IpcLink{backend->weak_from_this(), view, label};
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&link->view));
  const std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(on_message), link, release_link,
                        GConnectFlags{});
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);

  const std::string script = page_script(backend->ipc_key());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace vandrel::shell::gtk
