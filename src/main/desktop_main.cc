/*
 * Starts the desktop process: opens the diagnostics log, makes the platform backend, registers the
 * fixed handlers and the swappable StartupParts on a shell::Builder, builds the application
 * context on a separate large-stack thread, then builds and runs the app and ends the process with
 * the loop's exit code. Start-up failures panic, except a panic inside context creation, which
 * exits with kFatalExitCode. The shipped parts add five components, setup_app_once and
 * context_thread_body, and the run-loop handler writes a final app_exited record.
 */
#include "main/desktop_main.h"

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/panic/panic.h"
#include "logging/diagnostics_log.h"
#include "logging/record_diagnostic.h"
#include "main/app_windows.h"
#include "main/application_context.h"
#include "main/desktop_config.h"
#include "main/download_records.h"
#include "main/menu_actions.h"
#include "main/setup.h"
#include "shell/components.h"
#include "shell/start_scheme.h"
#include "start_page/start_page.h"
#include "updater/update_state.h"

namespace vandrel::desktop {
namespace {

constexpr std::string_view kLogOpenFailure =
    "Could not open ~/.vandrel/logs for desktop diagnostics: ";
constexpr std::string_view kThreadFailure = "unable to create thread with 8MiB stack: ";
constexpr std::string_view kBuildFailure = "could not initialize vandrel: ";
constexpr std::string_view kContextPanicNotice =
    "vandrel: the generated application context panicked during its creation\n";

constexpr std::string_view kContextThreadName = "context-creation";
// 8 MiB, the size that the thread-creation failure message names.
constexpr size_t kContextStackSize = 8 * 1024 * 1024;

constexpr std::string_view kAppExitedEvent = "app_exited";

// Built on its own thread for the large stack; a panic there ends the process without unwinding
// the main thread, as nothing of the application exists yet to clean up.
shell::ApplicationContext create_application_context(const std::shared_ptr<shell::Backend>& backend,
                                                     ContextBody body) {
  // Copied into the thread's closure along with the backend's shared pointer, so the thread holds
  // its own reference to the backend until the body returns.
  shell::AssetProvider asset_provider;
  auto thread = panic::start_thread<shell::ApplicationContext>(
      panic::ThreadOptions{.name = std::string(kContextThreadName),
                           .stack_size = kContextStackSize},
      [body = std::move(body), asset_provider, backend] { return body(asset_provider, *backend); });
  if (!thread) panic::panic(std::string(kThreadFailure) + thread.error().text());
  // Blocks the main thread until the body returns, so the context exists before the builder is
  // built.
  panic::JoinResult<shell::ApplicationContext> joined = thread->join();
  if (joined.panicked()) {
    panic::write_to_standard_error(kContextPanicNotice);
    panic::exit_process(kFatalExitCode);
  }
  return std::move(joined.value());
}

}  // namespace

StartupParts shipped_startup_parts() {
  StartupParts parts;
  parts.components = {
      shell::make_opener_component,
      shell::make_notification_component,
      shell::make_dialog_component,
      shell::make_updater_component,
      [] { return shell::make_window_state_component(window_state_label_filter); },
  };
  parts.setup = setup_app_once;
  parts.context_body = context_thread_body;
  return parts;
}

void desktop_main(const BackendFactory& make_backend) {
  desktop_main(make_backend, shipped_startup_parts());
}

void desktop_main(const BackendFactory& make_backend, StartupParts parts) {
  // Done first, so that a failing backend or build below can already write to the log.
  if (auto opened = logging::init_diagnostics_log(); !opened) {
    panic::panic(std::string(kLogOpenFailure) + opened.error().text());
  }
  Result<std::shared_ptr<shell::Backend>> made = make_backend();
  if (!made) panic::panic(std::string(kBuildFailure) + made.error().text());
  std::shared_ptr<shell::Backend> backend = *std::move(made);

  shell::Builder builder;
  builder.manage(updater::UpdateState{});
  builder.invoke_handler(logging::record_diagnostic);
  // The start-page handler calls hosted_url() on each request, which parses the built-in
  // configuration again rather than keeping it.
  builder.register_custom_protocol(
      std::string(shell::kStartScheme),
      start_page::make_start_page_handler([] { return hosted_url(); }));
  // Each factory is called once here, and components are registered in the order the vector lists
  // them.
  for (const auto& make_component : parts.components) {
    builder.register_shell_plugin(make_component());
  }
  builder.setup(std::move(parts.setup));
  builder.on_menu_event(handle_native_menu_action);
  builder.on_download(log_download);

  // Made after every registration and before build, which receives the context by move.
  shell::ApplicationContext context =
      create_application_context(backend, std::move(parts.context_body));

  Result<shell::App> app = builder.build(backend, std::move(context));
  if (!app) panic::panic(std::string(kBuildFailure) + shell::format_shell_error(app.error()));

  // Blocks on the calling thread until the event loop ends; on_run_loop_event sees every run
  // event, including the exit.
  const int code = app->run(on_run_loop_event);
  // The platform has cleaned up; threads that run to the end of the process (the log writer)
  // must not meet static destructors.
  std::fflush(nullptr);
  panic::exit_process(code);
}

shell::ApplicationContext context_thread_body(shell::AssetProvider asset_provider,
                                              const shell::Backend& backend) {
  return build_application_context(std::move(asset_provider), backend);
}

bool window_state_label_filter(std::string_view label) {
  // A prefix test: "external-popup-main-3" gives false, while "window-2" and "main" give true.
  return !label.starts_with(AppWindowLabel::kPopupPrefix);
}

void on_run_loop_event(const shell::App&, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::kExit) return;
  // Without a ready logger there is nowhere to write, so the exit goes unrecorded.
  if (!logging::diagnostics_logger_ready()) return;
  logging::emit_log_record("INFO", kAppExitedEvent, "", nullptr);
  // Flushed here because desktop_main ends the process right after the loop returns.
  logging::flush_logs();
}

}  // namespace vandrel::desktop
