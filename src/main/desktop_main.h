#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "shell/app.h"
#include "shell/application_context.h"
#include "shell/backend.h"

namespace vandrel::desktop {

// The exit code of every fatal start-up failure.
inline constexpr int kFatalExitCode = 101;

// Makes the platform backend; the calling thread becomes its UI thread.
using BackendFactory = std::function<Result<std::shared_ptr<shell::Backend>>()>;
using ComponentFactory = std::function<std::unique_ptr<shell::Component>()>;
using ContextBody =
    std::function<shell::ApplicationContext(shell::AssetProvider, const shell::Backend&)>;

// What start-up registers besides its fixed registrations, so that tests can swap a piece.
struct StartupParts {
  std::vector<ComponentFactory> components;  // in registration order
  shell::SetupHook setup;
  ContextBody context_body;
};

// The shipped pieces: opener, notifications, dialogs, updater and window state; the setup hook;
// context_thread_body.
StartupParts shipped_startup_parts();

// The process entry: opens the diagnostics log, then makes the platform backend (so that its
// start-up messages and a failure to start, "could not initialize vandrel", reach the log),
// assembles and builds the application and runs its event loop on the calling thread. Main
// thread. Never returns: the process ends with the loop's exit code, or a fatal failure panics.
[[noreturn]] void desktop_main(const BackendFactory& make_backend);
[[noreturn]] void desktop_main(const BackendFactory& make_backend, StartupParts parts);

// The body of the "context-creation" thread.
shell::ApplicationContext context_thread_body(shell::AssetProvider asset_provider,
                                              const shell::Backend& backend);

// Whether the window-state component may restore and save the window: not for pop-ups. Any
// thread.
bool window_state_label_filter(std::string_view label);

// The program's run-event handler: closes the diagnostics log on Exit. Main thread.
void on_run_loop_event(const shell::App& app, const shell::RunEvent& event);

}  // namespace vandrel::desktop
