#include "base/runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/panic/panic.h"

namespace vandrel::runtime {
namespace {

constexpr char kWorkerName[] = "vandrel-async";
constexpr char kBlockingName[] = "vandrel-blocking";
constexpr std::chrono::seconds kDefaultIdleTimeout{10};

// Runs one job at a boundary that keeps the thread alive, and drops it (and whatever it
// captured, such as a reply sender) before the thread looks for more work.
void run_job(std::function<void()>& job) {
  panic::catch_panic(job);
  job = nullptr;
}

class TaskRuntime {
 public:
  TaskRuntime() {
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < workers; ++i) {
      auto started = panic::start_thread<bool>({.name = kWorkerName}, [this] {
        run_worker();
        return true;
      });
      if (!started && i == 0)
        panic::panic("could not start the async runtime: " + started.error().text());
      if (!started) break;  // fewer workers still run every task
    }
  }

  void spawn(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }

 private:
  [[noreturn]] void run_worker() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      run_job(task);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

class BlockingPool {
 public:
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      // Every queued job needs an idle thread of its own: a job may block until another one runs.
      if (jobs_.size() <= idle_) {
        ready_.notify_one();
        return;
      }
      ++threads_;
    }
    auto started = panic::start_thread<bool>({.name = kBlockingName}, [this] {
      run_thread();
      return true;
    });
    if (started) return;
    std::deque<std::function<void()>> cancelled;
    {
      std::lock_guard lock(mutex_);
      --threads_;
      // The jobs no thread will come for are cancelled, so that their waiters wake.
      while (jobs_.size() > idle_) {
        cancelled.push_back(std::move(jobs_.back()));
        jobs_.pop_back();
      }
    }
  }

  void set_idle_timeout(std::chrono::steady_clock::duration timeout) {
    {
      std::lock_guard lock(mutex_);
      idle_timeout_ = timeout;
    }
    ready_.notify_all();  // idle threads measure their wait again
  }

  detail::BlockingPoolState state() {
    std::lock_guard lock(mutex_);
    return {.threads = threads_, .idle = idle_};
  }

 private:
  void run_thread() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_job(job);
        lock.lock();
        continue;
      }
      ++idle_;
      const auto idle_since = std::chrono::steady_clock::now();
      while (jobs_.empty()) {
        const auto end = idle_since + idle_timeout_;
        if (std::chrono::steady_clock::now() >= end) {
          --idle_;
          --threads_;
          return;
        }
        ready_.wait_until(lock, end);
      }
      --idle_;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;  // started and not yet ended
  size_t idle_ = 0;     // waiting for a job
  std::chrono::steady_clock::duration idle_timeout_ = kDefaultIdleTimeout;
};

// Both live until the process ends and are never destroyed: their threads are never joined,
// and no static destructor may wait for them.
TaskRuntime& task_runtime() {
  static auto* runtime = new TaskRuntime();
  return *runtime;
}

BlockingPool& blocking_pool() {
  static auto* pool = new BlockingPool();
  return *pool;
}

}  // namespace

void spawn_background_task(std::function<void()> task) { task_runtime().spawn(std::move(task)); }

namespace detail {

void post_blocking(std::function<void()> job) { blocking_pool().post(std::move(job)); }

void set_blocking_idle_timeout(std::chrono::steady_clock::duration timeout) {
  blocking_pool().set_idle_timeout(timeout);
}

BlockingPoolState blocking_pool_state() { return blocking_pool().state(); }

}  // namespace detail
}  // namespace vandrel::runtime
