#include "base/panic/panic.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

namespace vandrel::panic {
namespace {

constexpr char kUnknownException[] = "unknown exception";
constexpr char kTerminateCalled[] = "terminate called";
constexpr size_t kOsThreadNameBytes = 15;  // the kernel keeps 16 bytes, its terminator included

// Null means the default report. Callers copy the pointer out under the lock and call it
// outside, so a hook replaced meanwhile stays alive until every running call has returned.
std::mutex g_hook_mutex;
std::shared_ptr<PanicHook> g_hook;

thread_local std::string t_thread_name;
thread_local bool t_thread_named = false;
thread_local int t_hook_depth = 0;

std::string os_error_text(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);  // the GNU variant returns the text
}

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return kUnknownException;
  }
}

void name_current_thread(std::string name) {
  t_thread_name = std::move(name);
  t_thread_named = true;
}

// The OS name is cut to what the kernel keeps, backing off so as not to split a UTF-8 sequence.
std::string os_thread_name(const std::string& name) {
  if (name.size() <= kOsThreadNameBytes) return name;
  size_t length = kOsThreadNameBytes;
  while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  return name.substr(0, length);
}

// The compiler names a file as the build passed it to it: under the source root, or relative to
// the build folder (ccache with a base folder). Either way the part up to the root is the build
// machine's, not the program's.
std::string from_source_root(std::string_view file) {
  for (std::string_view root : {std::string_view(VANDREL_SOURCE_ROOT),
                                std::string_view(VANDREL_SOURCE_FROM_BUILD)}) {
    if (!root.empty() && file.starts_with(root)) return std::string(file.substr(root.size()));
  }
  return std::string(file);
}

[[noreturn]] void on_terminate() {
  // A terminate from inside the hook ends at once; a second thread waits for the first to abort.
  thread_local bool entered = false;
  if (entered) std::abort();
  entered = true;
  static std::mutex once;
  once.lock();

  std::string text = kTerminateCalled;
  if (std::exception_ptr error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const PanicUnwind&) {
      std::abort();  // a panic that escaped its boundary: the hook has already reported it
    } catch (...) {
    }
    text += ": ";
    text += describe_exception(error);
  }
  run_panic_hook(PanicInfo{.file = "", .line = 0, .column = 0, .payload = std::move(text)});
  std::abort();
}

}  // namespace

namespace detail {

struct ThreadState {
  std::function<void()> body;
  std::string name;
  pthread_t thread{};
  std::atomic<bool> panicked{true};
};

namespace {

void* thread_main(void* argument) {
  std::unique_ptr<std::shared_ptr<ThreadState>> owned(
      static_cast<std::shared_ptr<ThreadState>*>(argument));
  ThreadState& state = **owned;
  if (!state.name.empty()) {
    pthread_setname_np(pthread_self(), os_thread_name(state.name).c_str());
    name_current_thread(state.name);
  }
  bool returned = catch_panic(state.body);
  // Whatever the body captured goes now, not when the last handle goes.
  state.body = nullptr;
  state.panicked.store(!returned, std::memory_order_release);
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<ThreadState>> start(ThreadOptions options, std::function<void()> body) {
  auto state = std::make_shared<ThreadState>();
  state->body = std::move(body);
  state->name = std::move(options.name);

  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) return fail(os_error_text(error));
  if (options.stack_size != 0) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = std::max<size_t>(options.stack_size, PTHREAD_STACK_MIN);
    size = size > SIZE_MAX - page ? SIZE_MAX / page * page : (size + page - 1) / page * page;
    if (int error = pthread_attr_setstacksize(&attributes, size); error != 0) {
      pthread_attr_destroy(&attributes);
      return fail(os_error_text(error));
    }
  }
  auto* argument = new std::shared_ptr<ThreadState>(state);
  int error = pthread_create(&state->thread, &attributes, thread_main, argument);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete argument;
    return fail(os_error_text(error));
  }
  return state;
}

bool join(const std::shared_ptr<ThreadState>& state) {
  if (!state) return false;
  if (pthread_join(state->thread, nullptr) != 0) return false;
  return !state->panicked.load(std::memory_order_acquire);
}

void detach(const std::shared_ptr<ThreadState>& state) {
  if (state) pthread_detach(state->thread);
}

}  // namespace detail

void panic(std::string text, std::source_location location) {
  if (t_hook_depth > 0) {
    // The hook itself panicked: running it again could only loop.
    write_to_standard_error("thread '" + current_thread_name() +
                            "' panicked while processing a panic: " + text + "\naborting\n");
    std::abort();
  }
  run_panic_hook(PanicInfo{.file = from_source_root(location.file_name()),
                           .line = location.line(),
                           .column = location.column(),
                           .payload = text});
  throw PanicUnwind{std::move(text)};
}

void run_panic_hook(const PanicInfo& info) {
  std::shared_ptr<PanicHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  ++t_hook_depth;
  try {
    if (hook) {
      (*hook)(info);
    } else {
      default_panic_report(info);
    }
  } catch (...) {
    write_to_standard_error("the panic hook threw " + describe_exception(std::current_exception()) +
                            "\naborting\n");
    std::abort();
  }
  --t_hook_depth;
}

PanicHook take_panic_hook() {
  std::shared_ptr<PanicHook> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = std::move(g_hook);
  }
  if (!hook) return default_panic_report;
  // A hook running on another thread right now still holds it: that one gets a copy.
  if (hook.use_count() == 1) return std::move(*hook);
  return *hook;
}

void install_panic_hook(PanicHook hook) {
  auto installed = hook ? std::make_shared<PanicHook>(std::move(hook)) : nullptr;
  std::shared_ptr<PanicHook> previous;
  {
    std::lock_guard lock(g_hook_mutex);
    previous = std::exchange(g_hook, std::move(installed));
  }
  // `previous` is released here, outside the lock, since its captures may do anything.
}

std::string describe_panic(const PanicInfo& info) {
  std::string text = "panicked";
  if (!info.file.empty()) {
    text +=
        " at " + info.file + ':' + std::to_string(info.line) + ':' + std::to_string(info.column);
  }
  if (info.payload) {
    text += ":\n";
    text += *info.payload;
  }
  return text;
}

void default_panic_report(const PanicInfo& info) {
  write_to_standard_error("thread '" + current_thread_name() + "' " + describe_panic(info) + '\n');
}

bool catch_panic(const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const PanicUnwind&) {
    return false;  // the hook ran when the panic was raised
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (...) {
    run_panic_hook(PanicInfo{.file = "",
                             .line = 0,
                             .column = 0,
                             .payload = describe_exception(std::current_exception())});
    return false;
  }
}

std::string current_thread_name() {
  if (t_thread_named) return t_thread_name;
  if (gettid() == getpid()) return "main";
  return "<unnamed>";
}

void write_to_standard_error(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report to
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

void exit_process(int code) { _exit(code); }

int run_main(const std::function<int()>& body) {
  // The name the reports use; the OS name stays, as renaming the main thread renames the process.
  name_current_thread("main");
  install_terminate_handler();
  int code = 101;
  if (!catch_panic([&] { code = body(); })) code = 101;
  return code;
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

}  // namespace vandrel::panic
