#include "main/menu_actions.h"

#include "logging/diagnostics_log.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kMenuActionEvent = "native_menu_action";

}  // namespace

void handle_native_menu_action(const shell::App&, const shell::MenuEvent& event) {
  logging::emit_log_record("INFO", kMenuActionEvent, event.id, nullptr);
  // The actions themselves (New Window, Find, zoom, history, Home, Reload, Developer Tools,
  // Check for Updates) come with their own work.
}

}  // namespace vandrel::desktop
