/*
 * Builds the shell's components, each a Component that the app initialises with itself and that
 * may store managed state through app.manage. The dialog component succeeds at once with nothing
 * to do. The opener stores an empty marker state. The notification component grants page origins
 * when it starts and answers three invoke commands. The updater fails to start unless the config's
 * "updater" entry passes validate_updater_settings. The window-state component finds its store
 * file, reads the saved states and keeps the keeper so it can save every tracked window on the
 * exit run event.
 */
#include "shell/components.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "base/home/home.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "shell/app_core.h"
#include "shell/log_targets.h"
#include "shell/notifications.h"
#include "shell/window_state.h"

namespace vandrel::shell {
namespace {

constexpr std::string_view kUpdaterKey = "updater";
// The accepted values of "windows.installMode"; the check compares whole texts exactly, so
// "Passive" or "basicui" is refused.
constexpr std::array<std::string_view, 3> kInstallModes = {"passive", "basicUi", "quiet"};

// A component whose services arrive with the windows; for now it only takes its place in the
// registration order.
class PlainComponent final : public Component {
 public:
  explicit PlainComponent(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  Result<void> initialize(App&) override { return {}; }

 private:
  // A view of the name given to the constructor; the factory passes a string literal, which lives
  // for the whole program.
  std::string_view name_;
};

// The system-browser opener. Its service is the backend's; it adds no page script, so a link
// that asks for a new window reaches the window's new-window hook, which decides what opens.
class OpenerComponent final : public Component {
 public:
  std::string_view name() const override { return "opener"; }
  Result<void> initialize(App& app) override {
    app.manage(OpenerComponentState{});
    return {};
  }
};

constexpr std::string_view kNotifyCommand = "plugin:notification|notify";
constexpr std::string_view kIsPermissionGrantedCommand =
    "plugin:notification|is_permission_granted";
constexpr std::string_view kRequestPermissionCommand = "plugin:notification|request_permission";

// Desktop notifications for the pages the capabilities let use them: through its three commands,
// and through the page's own Notification API, which the backend grants to the same origins.
class NotificationComponent final : public Component {
 public:
  std::string_view name() const override { return "notification"; }
  Result<void> initialize(App& app) override {
    // Without a notification service, initialisation still succeeds and no origin is granted; the
    // commands then answer from the missing service.
    if (auto service = app.backend().notification_service())
      service->grant_page_origins(app.access_control().page_origins(kNotifyCommand));
    return {};
  }
  std::optional<InvokeReply> handle_command(App& app, const InvokeRequest& request) override {
    // The access check has admitted the page, so what it may do is only up to the service.
    auto service = app.backend().notification_service();
    // Both permission queries answer only from whether the backend has a service: true and
    // "granted" with one, false and "denied" without; no prompt is shown.
    if (request.command == kIsPermissionGrantedCommand) return json::Value(service != nullptr);
    if (request.command == kRequestPermissionCommand)
      return json::Value(service != nullptr ? "granted" : "denied");
    // Any other command gets no reply from this component.
    if (request.command != kNotifyCommand) return std::nullopt;
    // A missing optional key yields an empty string, but a present key that is not a string fails
    // even when optional: {"title":"Hi","body":3} fails on body with "expected a string".
    auto text = [&](std::string_view key, bool required) -> Result<std::string> {
      auto found = request.arguments.find(std::string(key));
      if (found == request.arguments.end()) {
        if (!required) return std::string();
        return fail(format_argument_error(request.command, key,
                                          "missing field `" + std::string(key) + "`"));
      }
      if (!found->is_string())
        return fail(format_argument_error(request.command, key, "expected a string"));
      return found->get<std::string>();
    };
    auto title = text("title", true);
    if (!title) return std::unexpected(title.error().text());
    auto body = text("body", false);
    if (!body) return std::unexpected(body.error().text());
    // Arguments are checked before the service, so a malformed call reports its argument error
    // even on a backend without notifications.
    if (!service) return std::unexpected(std::string("desktop notifications are not available"));
    if (auto shown = service->show(DesktopNotification{*title, *body}); !shown)
      return std::unexpected(shown.error().text());
    return json::Value(nullptr);
  }
};

class UpdaterComponent final : public Component {
 public:
  std::string_view name() const override { return kUpdaterKey; }
  Result<void> initialize(App& app) override {
    const auto& plugins = app.context().shell_config.plugins;
    // The plugins value must be an object that holds "updater"; anything else fails
    // initialisation, so registering this component requires that entry.
    if (!plugins.is_object() || !plugins.contains(kUpdaterKey))
      return fail("updater settings: missing (no \"updater\" entry in the component settings)");
    return validate_updater_settings(plugins.at(kUpdaterKey));
  }
};

class WindowStateComponent final : public Component {
 public:
  explicit WindowStateComponent(std::function<bool(std::string_view)> filter)
      : filter_(std::move(filter)) {}
  std::string_view name() const override { return "window-state"; }
  Result<void> initialize(App& app) override {
    WindowStateSettings settings;
    settings.label_filter = filter_;
    // XDG_CONFIG_HOME may be unset, in which case getenv passes a null pointer; when no path can
    // be formed the component runs without a keeper.
    auto path = window_state_path(app.context().shell_config.identifier, settings.store_file,
                                  std::getenv("XDG_CONFIG_HOME"), home::user_home_directory());
    if (path) {
      // A file that cannot be read starts the windows afresh; the next save replaces it.
      auto saved = read_window_state_file(*path);
      if (!saved) log::warn(kRuntimeTarget, saved.error().text());
      settings.keeper = std::make_shared<WindowStateKeeper>(
          app.core()->backend, *path, filter_, saved ? std::move(*saved) : WindowStates{});
    } else {
      // Without a path, settings.keeper stays empty and the managed settings carry only the
      // filter.
      log::warn(kRuntimeTarget, path.error().text());
    }
    // The component keeps its own share of the keeper because the settings are moved into the app
    // on the next line.
    keeper_ = settings.keeper;
    app.manage(std::move(settings));
    return {};
  }
  void on_run_event(App& app, const RunEvent& event) override {
    // Only the exit event saves, and only when a keeper was made at initialisation.
    if (event.kind != RunEventKind::kExit || !keeper_) return;
    // A failed save is only logged; the exit goes on.
    if (auto saved = keeper_->save_now(app.core()->windows()); !saved)
      log::warn(kRuntimeTarget, saved.error().text());
  }

 private:
  std::function<bool(std::string_view)> filter_;
  std::shared_ptr<WindowStateKeeper> keeper_;
};

}  // namespace

Result<void> validate_updater_settings(const json::Value& settings) {
  auto invalid = [](std::string why) { return fail("updater settings: " + why); };
  if (!settings.is_object()) return invalid("not a JSON object");
  for (const auto& [key, value] : settings.items()) {
    if (key != "endpoints" && key != "pubkey" && key != "requireSignedVersion" && key != "windows")
      return invalid("unknown key \"" + key + "\"");
  }
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
    return invalid("\"endpoints\" must be a non-empty array of https URLs");
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return invalid("\"endpoints\" must hold URL texts");
    const auto& text = endpoint.get_ref<const std::string&>();
    auto parsed = url::Url::parse(text);
    // A text that does not parse and a URL with another scheme get the same message.
    if (!parsed || parsed->scheme() != "https")
      return invalid("the endpoint \"" + text + "\" is not an https URL");
  }
  auto pubkey = settings.find("pubkey");
  // Any string is accepted as the key, an empty one included.
  if (pubkey == settings.end() || !pubkey->is_string()) return invalid("\"pubkey\" must be a text");
  if (auto required = settings.find("requireSignedVersion");
      required != settings.end() && !required->is_boolean()) {
    return invalid("\"requireSignedVersion\" must be true or false");
  }
  // "windows" is optional; when present, every key must be "installMode" with a known value, and
  // an empty object passes.
  if (auto windows = settings.find("windows"); windows != settings.end()) {
    if (!windows->is_object()) return invalid("\"windows\" must be an object");
    for (const auto& [key, value] : windows->items()) {
      if (key != "installMode") return invalid("unknown key \"windows." + key + "\"");
      bool known = value.is_string() &&
                   std::find(kInstallModes.begin(), kInstallModes.end(),
                             value.get_ref<const std::string&>()) != kInstallModes.end();
      if (!known) return invalid("\"windows.installMode\" must be passive, basicUi or quiet");
    }
  }
  return {};
}

std::unique_ptr<Component> make_opener_component() { return std::make_unique<OpenerComponent>(); }

std::unique_ptr<Component> make_notification_component() {
  return std::make_unique<NotificationComponent>();
}

std::unique_ptr<Component> make_dialog_component() {
  return std::make_unique<PlainComponent>("dialog");
}

std::unique_ptr<Component> make_updater_component() { return std::make_unique<UpdaterComponent>(); }

std::unique_ptr<Component> make_window_state_component(
    std::function<bool(std::string_view label)> label_filter) {
  return std::make_unique<WindowStateComponent>(std::move(label_filter));
}

}  // namespace vandrel::shell
