/*
 * Sends desktop notifications through the session bus and answers WebKit's notification-permission
 * query. show copies the title and body into a heap Pending and requests the session bus without
 * blocking. on_bus then calls the server's Notify method, and on_notified only logs any failure,
 * so show reports success before anything is sent. The service keeps a reference on the web
 * context and a handler that grants the stored origins whenever a web process initializes its
 * permissions. grant_page_origins only replaces that list, so it affects web processes initialized
 * after it.
 */
#include "shell/gtk/gtk_notifications.h"

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "shell/log_targets.h"

namespace vandrel::shell::gtk {
namespace {

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kApplicationName[] = "vandrel";
constexpr int kDefaultTimeout = -1;  // the server's own
constexpr char kNotifyFailed[] = "desktop notification failed: ";

void on_notified(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    log::warn(kRuntimeTarget, std::string(kNotifyFailed) + error->message);
    g_error_free(error);
  }
}

struct Pending {
  std::string title;
  std::string body;
};

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the Pending on every path, the failure return included.
  std::unique_ptr<Pending> notification(static_cast<Pending*>(data));
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (bus == nullptr) {
    log::warn(kRuntimeTarget, std::string(kNotifyFailed) + (error ? error->message : ""));
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_call(
      bus, kBusName, kObjectPath, kBusName, "Notify",
      g_variant_new("(susssasa{sv}i)", kApplicationName, 0u, "", notification->title.c_str(),
                    notification->body.c_str(), nullptr, nullptr, kDefaultTimeout),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notified, nullptr);
  // g_bus_get_finish returned a reference owned here.
  g_object_unref(bus);
}

class GtkNotificationService final : public NotificationService {
 public:
  // The handler receives `this`, so the destructor disconnects it before the object goes, then
  // drops the context reference.
  explicit GtkNotificationService(WebKitWebContext* context)
      : context_(WEBKIT_WEB_CONTEXT(g_object_ref(context))),
        handler_(g_signal_connect(context, "initialize-notification-permissions",
                                  G_CALLBACK(on_initialize_permissions), this)) {}
  ~GtkNotificationService() override {
    g_signal_handler_disconnect(context_, handler_);
    g_object_unref(context_);
  }
  GtkNotificationService(const GtkNotificationService&) = delete;
  GtkNotificationService& operator=(const GtkNotificationService&) = delete;

  Result<void> show(const DesktopNotification& notification) override {
    // The bus is reached asynchronously: a slow or missing server never stalls the UI thread.
    auto* pending = new Pending{valid_utf8(notification.title), valid_utf8(notification.body)};
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending);
    return {};
  }

  void grant_page_origins(std::vector<std::string> origins) override {
    origins_ = std::move(origins);
  }

 private:
  static std::string valid_utf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    std::string result = valid;
    g_free(valid);
    return result;
  }

  // A new web process asks which origins may notify; the rest ask through "permission-request"
  // and are refused there.
  static void on_initialize_permissions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<GtkNotificationService*>(data);
    GList* allowed = nullptr;
    for (const auto& origin : self->origins_) {
      std::string uri = origin + "/";
      allowed = g_list_prepend(allowed, webkit_security_origin_new_for_uri(uri.c_str()));
    }
    webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
    // After the call the list and each origin it holds are released here.
    g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
  }

  WebKitWebContext* context_;
  gulong handler_;
  std::vector<std::string> origins_;
};

}  // namespace

std::shared_ptr<NotificationService> make_gtk_notification_service(WebKitWebContext* context) {
  return std::make_shared<GtkNotificationService>(context);
}

}  // namespace vandrel::shell::gtk
