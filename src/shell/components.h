#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "shell/app.h"

namespace vandrel::shell {

class WindowStateKeeper;

// The shell components the program registers, each with the component's default settings.
std::unique_ptr<Component> make_opener_component();
std::unique_ptr<Component> make_notification_component();
std::unique_ptr<Component> make_dialog_component();
// Reads its settings (feed endpoint, public key, ...) from the context's "updater" entry.
std::unique_ptr<Component> make_updater_component();
// `label_filter` says which windows may be restored and saved (false: neither).
std::unique_ptr<Component> make_window_state_component(
    std::function<bool(std::string_view label)> label_filter);

// The updater component's check of its settings object: `endpoints` (a non-empty array of https
// URL texts), `pubkey` (a text), `requireSignedVersion` (a boolean, optional) and `windows`
// (an object with `installMode`, optional); no other key.
Result<void> validate_updater_settings(const json::Value& settings);

// What the opener component keeps as managed state once initialised; without it the application
// hands nothing to the system handler.
struct OpenerComponentState {};

// What the window-state component keeps as managed state once initialised; the window code
// consults it when a window becomes ready.
struct WindowStateSettings {
  std::function<bool(std::string_view label)> label_filter;  // empty: every window
  std::string store_file = ".window-state.json";
  // Restores and records the windows; empty when the application has no configuration folder.
  std::shared_ptr<WindowStateKeeper> keeper;

  bool tracks(std::string_view label) const { return !label_filter || label_filter(label); }
};

}  // namespace vandrel::shell
