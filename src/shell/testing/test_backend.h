#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace vandrel::shell::testing {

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

  // What a terminal's Ctrl-C (SIGINT) or a SIGTERM does: an ordinary exit with code 0, carried
  // out by the loop. Other signals are ignored. Any thread.
  void simulate_signal(int signal);

  // A page script's call, as the web view would deliver it; the reply or the refusal text.
  // UI thread.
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
  void end_loop();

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
};

}  // namespace vandrel::shell::testing
