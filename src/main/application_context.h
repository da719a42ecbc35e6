#pragma once

#include <optional>
#include <string_view>

#include "base/json/json.h"
#include "base/url/url.h"
#include "shell/access_control.h"
#include "shell/application_context.h"
#include "shell/backend.h"

namespace vandrel::desktop {

inline constexpr std::string_view kProductName = "vandrel";

// The updater component's settings: release feed, signature key, signed versions only, and the
// Windows installer's mode.
json::Value updater_settings();

// The program's own permissions, named in capabilities without a prefix.
shell::PermissionManifest app_permission_manifest();

// The shell configuration's one capability: notifications for local pages and the hosted origin.
shell::Capability hosted_notifications_capability();

// The embedded application icon nearest the desktop's large-icon size, as RGBA rows; absent, with
// a warning through the logging facade, when it cannot be loaded.
std::optional<shell::RgbaImage> load_default_window_icon(const shell::Backend& backend);

// The built-in description of the application. Context-creation thread; a built-in value that
// fails its check panics.
shell::ApplicationContext build_application_context(shell::AssetProvider asset_provider,
                                                    const shell::Backend& backend);

}  // namespace vandrel::desktop
