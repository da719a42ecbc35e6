#include "shell/testing/test_backend.h"

#include <algorithm>
#include <csignal>
#include <utility>

#include "base/panic/panic.h"

namespace vandrel::shell::testing {

TestBackend::TestBackend() : ui_thread_(std::this_thread::get_id()) {}

TestBackend::~TestBackend() = default;

Result<void> TestBackend::attach(std::weak_ptr<BackendHost> host) {
  std::lock_guard lock(mutex_);
  if (!host_.expired()) return fail("the backend already serves an application");
  host_ = std::move(host);
  return {};
}

int TestBackend::run() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != LoopState::kIdle) panic::panic("the test backend's loop runs only once");
    state_ = LoopState::kRunning;
  }
  // A panic in a job leaves the loop too: the queue is dropped on the way out.
  struct EndOnExit {
    TestBackend* backend;
    ~EndOnExit() { backend->end_loop(); }
  } end_on_exit{this};

  if (auto host = host_.lock()) host->loop_started();
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return exit_requested_ || !jobs_.empty(); });
      if (exit_requested_) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void TestBackend::end_loop() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    state_ = LoopState::kEnded;
    dropped.swap(jobs_);
  }
  // Destroyed outside the lock: a dropped job's captures may wake a waiting thread.
  dropped.clear();
}

bool TestBackend::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::kEnded) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
  return true;
}

bool TestBackend::is_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

void TestBackend::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == LoopState::kEnded || exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  wake_.notify_all();
}

void TestBackend::handle_run_event(const RunEvent& event) {
  std::lock_guard lock(mutex_);
  run_events_.push_back(event);
}

void TestBackend::restart() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = restart_hook_;
  }
  if (hook) {
    hook();
  } else {
    panic::write_to_standard_error("test backend: restart\n");
  }
  panic::exit_process(0);
}

Result<void> TestBackend::register_scheme(const std::string& scheme) {
  std::lock_guard lock(mutex_);
  schemes_.push_back(scheme);
  return {};
}

int TestBackend::large_icon_size() const {
  std::lock_guard lock(mutex_);
  return large_icon_size_;
}

Result<RgbaImage> TestBackend::decode_png(std::string_view bytes) const {
  PngDecoder decoder;
  {
    std::lock_guard lock(mutex_);
    decoder = png_decoder_;
  }
  if (!decoder) return fail("the test backend has no PNG decoder");
  return decoder(bytes);
}

void TestBackend::simulate_signal(int signal) {
  if (signal != SIGINT && signal != SIGTERM) return;
  std::weak_ptr<BackendHost> host;
  {
    std::lock_guard lock(mutex_);
    host = host_;
  }
  post([host] {
    if (auto h = host.lock()) h->exit_requested(0);
  });
}

InvokeReply TestBackend::deliver_ipc(std::string command, json::Value arguments,
                                     std::string window_label, std::string webview_label,
                                     std::string page_url) {
  auto host = host_.lock();
  if (!host) return std::unexpected(std::string("no application"));
  return host->invoke(InvokeRequest{.command = std::move(command),
                                    .arguments = std::move(arguments),
                                    .window_label = std::move(window_label),
                                    .webview_label = std::move(webview_label),
                                    .page_url = std::move(page_url)});
}

std::optional<SchemeResponse> TestBackend::deliver_scheme_request(const std::string& scheme,
                                                                  SchemeRequest request) {
  {
    std::lock_guard lock(mutex_);
    if (std::find(schemes_.begin(), schemes_.end(), scheme) == schemes_.end()) return std::nullopt;
  }
  auto host = host_.lock();
  if (!host) return std::nullopt;
  auto captured = std::make_shared<std::optional<SchemeResponse>>();
  host->scheme_request(scheme, request, SchemeResponder([captured](SchemeResponse response) {
                         *captured = std::move(response);
                       }));
  return std::move(*captured);
}

void TestBackend::deliver_menu_event(std::string id) {
  if (auto host = host_.lock()) host->menu_event(MenuEvent{.id = std::move(id)});
}

std::vector<RunEvent> TestBackend::run_events() const {
  std::lock_guard lock(mutex_);
  return run_events_;
}

std::vector<std::string> TestBackend::registered_schemes() const {
  std::lock_guard lock(mutex_);
  return schemes_;
}

bool TestBackend::loop_ended() const {
  std::lock_guard lock(mutex_);
  return state_ == LoopState::kEnded;
}

size_t TestBackend::pending_jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void TestBackend::set_large_icon_size(int size) {
  std::lock_guard lock(mutex_);
  large_icon_size_ = size;
}

void TestBackend::set_png_decoder(PngDecoder decoder) {
  std::lock_guard lock(mutex_);
  png_decoder_ = std::move(decoder);
}

void TestBackend::set_restart_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  restart_hook_ = std::move(hook);
}

}  // namespace vandrel::shell::testing
