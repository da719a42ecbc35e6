#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/webview_window.h"

namespace vandrel::shell::testing {

// What happened to one in-memory window. The attributes are kept without their hooks.
struct TestWindowRecord {
  WindowAttributes attributes;
  bool had_navigation_hook = false;
  bool had_new_window_hook = false;
  bool had_page_load_hook = false;
  bool had_reloads_stopped_hook = false;
  std::string url;                             // the current page
  std::vector<std::string> navigations;        // navigate() requests, in order
  std::vector<std::string> evaluated_scripts;  // in order, in the page's own world
  std::vector<WorldScript> evaluated_world_scripts;  // in order, in worlds of their own
  int reloads = 0;
  bool visible = false;
  bool focused = false;
  bool devtools_open = false;
  bool destroyed = false;
  WindowGeometry geometry;                         // what geometry() reports
  std::optional<WindowGeometry> applied_geometry;  // what apply_geometry() was given
};

// An in-memory backend with a deterministic loop: run() reports Ready, then runs the posted jobs
// one by one in posting order on the calling thread, waiting for more when the queue is empty,
// until an exit is requested. The thread that creates it is its UI thread.
class TestBackend final : public Backend {
 public:
  using PngDecoder = std::function<Result<RgbaImage>(std::string_view bytes)>;

  TestBackend();
  ~TestBackend() override;

  // Backend.
  Result<void> attach(std::weak_ptr<BackendHost> host) override;
  int run() override;
  bool post(std::function<void()> job) override;
  bool is_ui_thread() const override;
  void request_exit(int code) override;
  void handle_run_event(const RunEvent& event) override;
  [[noreturn]] void restart() override;
  Result<void> register_scheme(const std::string& scheme) override;
  int large_icon_size() const override;
  Result<RgbaImage> decode_png(std::string_view bytes) const override;
  bool post_delayed(std::function<void()> job, std::chrono::milliseconds delay) override;
  Result<std::unique_ptr<NativeWindow>> create_window(
      const App& app, const std::shared_ptr<WindowCore>& window) override;

  // Windows, by label; the latest window of a label when it was used twice. The simulations
  // run the window's hooks as the web view would and are no-ops (or empty) for a window that
  // does not exist or is gone. UI thread, except where said.

  // What happened to the window so far. Any thread.
  std::optional<TestWindowRecord> window_record(const std::string& label) const;
  // A page load of `url`: Started, the current URL becomes `url`, Finished.
  void simulate_page_load(const std::string& label, const std::string& url);
  // A navigation of the page's main frame: the navigation hook's answer (true: it proceeds).
  std::optional<bool> simulate_navigation_request(const std::string& label, const std::string& url,
                                                  UserGesture gesture = std::nullopt);
  // A page's request for a new window: the new-window hook's answer, with `features` as the
  // page gave them. As on the GTK backend, a use-window answer holds only for a window that the
  // hook built during this request with the requester as its opener; any other opens nothing
  // and comes back as a denial.
  std::optional<NewWindowAnswer> simulate_new_window_request(const std::string& label,
                                                             const std::string& url,
                                                             NewWindowFeatures features = {});
  // A page load of `url` that fails with the engine's text `error`: Started, then the load-failed
  // hook, then Finished unless the hook took the failure over, and then, as the engine's error
  // page does, the window names `url` as its page. The hook's answer.
  std::optional<bool> simulate_page_load_failure(const std::string& label, const std::string& url,
                                                 const std::string& error);
  // The user closes the window: CloseRequested, then the window is destroyed.
  void simulate_user_close(const std::string& label);
  // The web process of the window crashed.
  void simulate_web_process_crash(const std::string& label);
  // The page of the window calls window.close().
  void simulate_page_close(const std::string& label);
  // The page of the window (none: of no window of the application's) starts downloading `url`;
  // the response suggests `suggested_name` and brings `content`. As on the GTK backend: the
  // application's check, then the file written into the download folder and kept under a name
  // no file has; with `failure` the transfer fails with that text instead. The application's
  // download listener hears the outcome.
  void simulate_download(const std::string& label, const std::string& url,
                         const std::string& suggested_name, const std::string& content,
                         std::optional<std::string> failure = std::nullopt);
  // The XDG download folder that downloads go to (default: none; then `home`/Downloads, of the
  // home the home lookup finds).
  void set_download_folder(std::optional<std::string> folder);
  // The window is moved, resized or changes state; the window-state component hears of it.
  void simulate_geometry_change(const std::string& label, const WindowGeometry& geometry);
  // Gives the focus to `label` (none: to no window), with Focused and Blurred events.
  void set_focused_window(std::optional<std::string> label);
  // From now on every request to the window fails (true), or works again (false). Any thread.
  void fail_window_requests(const std::string& label, bool failing);
  // One kind of request of a window, to fail while the others work.
  enum class WindowRequest { kScript, kNavigation, kReload, kUrl, kFocus, kDeveloperToolsState };
  // From now on requests of that kind to the window fail (true), or work again (false).
  // Any thread.
  void fail_window_request(const std::string& label, WindowRequest request, bool failing);
  // The next `count` window builds fail. Any thread.
  void fail_window_builds(int count);

  // What a terminal's Ctrl-C (SIGINT) or a SIGTERM does: an ordinary exit with code 0, carried
  // out by the loop. Other signals are ignored. Any thread.
  void simulate_signal(int signal);

  // A page script's call, as the web view would deliver it: from the document at `page_url` in
  // the window `window_label`, with `arguments` as the page's JSON text. As on the engine, only
  // an application window's pages that some capability covers there have IPC: a pop-up (a window
  // built with an opener), a window that does not exist or a document that no capability covers
  // in the window gets kNoPageIpc. The reply or the refusal text. UI thread.
  InvokeReply deliver_ipc(std::string command, json::Value arguments, std::string window_label,
                          std::string webview_label, std::string page_url);

  // A request on a registered scheme; the response when the handler answered before returning,
  // empty when it did not answer (or the scheme is not registered). UI thread.
  std::optional<SchemeResponse> deliver_scheme_request(const std::string& scheme,
                                                       SchemeRequest request);

  // A menu activation. UI thread.
  void deliver_menu_event(std::string id);

  // The run events the platform handled so far, in order. Any thread.
  std::vector<RunEvent> run_events() const;
  std::vector<std::string> registered_schemes() const;
  bool loop_ended() const;
  // Jobs posted and not yet run. Any thread.
  size_t pending_jobs() const;

  void set_large_icon_size(int size);
  void set_png_decoder(PngDecoder decoder);
  // Runs instead of replacing the process; the process then ends with exit code 0 (default:
  // "test backend: restart" on standard error).
  void set_restart_hook(std::function<void()> hook);

 private:
  enum class LoopState { kIdle, kRunning, kEnded };
  class TestWindow;
  struct WindowShared {
    std::mutex mutex;
    TestWindowRecord record;
    bool failing = false;
    std::set<WindowRequest> failing_requests;
  };
  struct WindowEntry {
    std::shared_ptr<WindowShared> shared;
    std::weak_ptr<WindowCore> core;
  };
  void end_loop();
  std::shared_ptr<WindowCore> live_window(const std::string& label) const;

  const std::thread::id ui_thread_;
  std::weak_ptr<BackendHost> host_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  LoopState state_ = LoopState::kIdle;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::vector<RunEvent> run_events_;
  std::vector<std::string> schemes_;
  int large_icon_size_ = 32;
  PngDecoder png_decoder_;
  std::function<void()> restart_hook_;
  std::optional<std::string> download_folder_;
  std::map<std::string, WindowEntry> windows_;
  int failing_builds_ = 0;
  // The new-window request being answered (UI thread): its requester, and the windows built
  // for it meanwhile with the requester as their opener.
  std::optional<std::string> requesting_label_;
  std::vector<const WindowCore*> built_for_request_;
};

}  // namespace vandrel::shell::testing
