#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vandrel::panic {

// What a panic hook learns: where the panic was raised and its payload text, if it has one.
struct PanicInfo {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  std::optional<std::string> payload;
};

// The process-wide panic hook, run on the panicking thread before it unwinds.
using PanicHook = std::function<void(const PanicInfo&)>;

// The exception that carries a panic while its thread unwinds. Only the thread and main
// boundaries below catch it.
struct PanicUnwind {
  std::string message;
};

// Runs the panic hook with `text` and the caller's location, then unwinds the thread. The
// location's file is named from the source root ("src/main/setup.cc").
[[noreturn]] void panic(std::string text,
                        std::source_location location = std::source_location::current());

// Runs the hook for a panic raised elsewhere (an escaping foreign exception, std::terminate).
void run_panic_hook(const PanicInfo& info);

// Takes the installed hook (the default report when none was set) and leaves the default.
PanicHook take_panic_hook();
void install_panic_hook(PanicHook hook);

// "panicked at <file>:<line>:<column>:\n<payload>". Without a payload the first line stands
// alone; without a file (a foreign exception, std::terminate: no location is known) the location
// is left out: "panicked:\n<payload>".
std::string describe_panic(const PanicInfo& info);

// The default report on standard error: "thread '<name>' ", describe_panic and a line feed.
void default_panic_report(const PanicInfo& info);

// Runs `body` and stops what escapes it: true when it returned, false when it panicked or threw.
// An escaping foreign exception is reported through the hook first, with its what() (or
// "unknown exception") as the payload and an empty file. For boundaries that keep their thread
// running, such as a task runtime's workers.
bool catch_panic(const std::function<void()>& body);

// The name of the calling thread ("main" for the main thread, "<unnamed>" for others).
std::string current_thread_name();

// Writes text to standard error with write(2), without buffering.
void write_to_standard_error(std::string_view text);

// Ends the process at once with `code`: no unwinding, no atexit handlers.
[[noreturn]] void exit_process(int code);

// The main-thread boundary: runs `body` and returns its exit code; a panic that reaches it
// gives 101. It also routes std::terminate and escaping foreign exceptions through the hook.
int run_main(const std::function<int()>& body);

// Installs the std::terminate handler that reports through the hook (run_main does this).
void install_terminate_handler();

struct ThreadOptions {
  std::string name;       // OS-visible (cut to 15 bytes there); the hook sees it whole
  size_t stack_size = 0;  // 0: the platform's default
};

// What joining a thread gives: its value, or that it panicked.
template <class T>
class JoinResult {
 public:
  bool panicked() const { return !value_.has_value(); }
  T& value() { return *value_; }
  std::optional<T> value_;
};

namespace detail {
struct ThreadState;
Result<std::shared_ptr<ThreadState>> start(ThreadOptions options, std::function<void()> body);
// Waits for the thread; false when it panicked.
bool join(const std::shared_ptr<ThreadState>& state);
void detach(const std::shared_ptr<ThreadState>& state);
}  // namespace detail

// A started thread. Dropping the handle without joining detaches the thread.
template <class T>
class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) = default;
  ThreadHandle& operator=(ThreadHandle&&) = default;
  ~ThreadHandle() {
    if (state_) detail::detach(state_);
  }

  JoinResult<T> join() {
    JoinResult<T> result;
    auto state = std::move(state_);
    if (detail::join(state) && slot_->has_value()) result.value_ = std::move(**slot_);
    return result;
  }

 private:
  template <class U, class F>
  friend Result<ThreadHandle<U>> start_thread(ThreadOptions options, F body);
  std::shared_ptr<detail::ThreadState> state_;
  std::shared_ptr<std::optional<T>> slot_;
};

// Starts a named thread with the given stack size. The body's panics are caught at the thread's
// boundary (after the hook ran); an escaping foreign exception is reported through the hook too.
template <class T, class F>
Result<ThreadHandle<T>> start_thread(ThreadOptions options, F body) {
  auto slot = std::make_shared<std::optional<T>>();
  auto state = detail::start(std::move(options),
                             [slot, body = std::move(body)]() mutable { slot->emplace(body()); });
  if (!state) return std::unexpected(state.error());
  ThreadHandle<T> handle;
  handle.state_ = std::move(*state);
  handle.slot_ = std::move(slot);
  return handle;
}

}  // namespace vandrel::panic
