#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/access_control.h"
#include "shell/app.h"
#include "shell/application_context.h"
#include "shell/backend.h"
#include "shell/window_core.h"

namespace vandrel::shell {

// The application behind every App handle: what the builder collected, the access control and
// the run-event sequence. Shared by the handles, the backend holds it weakly.
struct AppCore final : BackendHost, std::enable_shared_from_this<AppCore> {
  AppCore(std::shared_ptr<Backend> backend, ApplicationContext context);

  App handle() { return App(shared_from_this()); }

  // BackendHost, UI thread.
  void loop_started() override;
  void exit_requested(int code) override;
  InvokeReply invoke(const PageCall& call) override;
  void scheme_request(const std::string& scheme, const SchemeRequest& request,
                      SchemeResponder responder) override;
  void menu_event(const MenuEvent& event) override;
  // Refused: a download of no window, of a pop-up, or of a page that no capability covers.
  std::optional<std::string> download_requested(const std::string& window_label,
                                                const std::string& page_url) override;
  // A saved download is shown to the user as a desktop notification; then the program hears.
  void download_ended(const DownloadReport& report) override;

  // The web view's own developer-tools toggle, for the window that made the call. UI thread.
  InvokeReply toggle_devtools(const std::string& label);

  // The platform's handling, then the components, then the program's handler. UI thread.
  void dispatch_run_event(const RunEvent& event);
  // Exit (once), then the exit clean-up (once). UI thread.
  void finish(int code);

  bool add_state(std::type_index type, std::shared_ptr<void> value);
  void* find_state(std::type_index type);

  // The web-view windows by label. Any thread.
  bool reserve_window(const std::shared_ptr<WindowCore>& window);  // false: the label is taken
  std::shared_ptr<WindowCore> find_window(const std::string& label);
  std::vector<std::shared_ptr<WindowCore>> windows();
  // A window is gone: unregistered; outside the exit clean-up its listeners and the program hear
  // Destroyed, and when it was the last window the loop ends as an ordinary exit. UI thread.
  // `announce` false: a window that never became one (its build failed) leaves quietly.
  void window_destroyed(WindowCore& window, bool announce = true);

  const std::shared_ptr<Backend> backend;
  const ApplicationContext context;
  std::unique_ptr<AccessControl> access;

  // Set while building, read on the UI thread afterwards.
  CommandHandler command_handler;
  std::map<std::string, SchemeHandler> scheme_handlers;
  std::vector<std::unique_ptr<Component>> components;
  SetupHook setup_hook;
  MenuEventListener menu_listener;
  DownloadListener download_listener;
  RunEventHandler run_handler;

  // UI thread.
  bool setup_ran = false;
  bool exit_reported = false;
  bool cleaned_up = false;
  bool exit_for_last_window = false;

  std::atomic<bool> restart_requested{false};

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::mutex windows_mutex_;
  std::map<std::string, std::shared_ptr<WindowCore>> windows_;
};

}  // namespace vandrel::shell
