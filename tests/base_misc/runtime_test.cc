/*
 * Tests the background task runtime and the blocking pool, whose state is shared by every test in
 * the process. Counter lets a test wait, up to kPatience, for a number of tasks to finish.
 * QuietHook swaps in a panic hook that records payloads, so failing tasks print nothing. The tests
 * check worker thread names, that failing tasks end alone while later tasks still run, and that
 * blocking jobs return their value or an error. They also check that the blocking pool grows for
 * jobs that wait on each other, and that idle blocking threads are reused and end after the idle
 * time.
 */
#include "base/runtime/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/panic/panic.h"

namespace vandrel::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr auto kPatience = 60s;  // only a broken runtime takes this long

// A count that tasks raise and a test waits on.
class Counter {
 public:
  // Notifies under the lock: a waiter that sees the count may destroy the counter at once.
  void add() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  // False when the deadline passed first.
  bool wait_for_at_least(int target, steady_clock::duration patience = kPatience) {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting and after each wakeup, so a count already at the
    // target returns at once and spurious wakeups are ignored.
    return changed_.wait_for(lock, patience, [&] { return count_ >= target; });
  }
  int value() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Records the payloads that reach the panic hook, instead of printing them. The hook may still
// be running on a worker when the test ends, so it shares its state rather than borrowing it.
class QuietHook {
 public:
  // state_ is declared before previous_, so it already exists when the body copies it into the
  // hook; previous_ is taken before the install, so the destructor restores exactly the earlier
  // hook.
  QuietHook() : previous_(panic::take_panic_hook()) {
    panic::install_panic_hook([state = state_](const panic::PanicInfo& info) {
      {
        std::lock_guard lock(state->mutex);
        // A multiset, because the same payload arrives many times and the count of each one is
        // checked.
        state->payloads.insert(info.payload.value_or(""));
      }
      state->seen.add();
    });
  }
  ~QuietHook() { panic::install_panic_hook(std::move(previous_)); }

  bool wait_for(int count) { return state_->seen.wait_for_at_least(count); }
  std::multiset<std::string> payloads() {
    std::lock_guard lock(state_->mutex);
    return state_->payloads;
  }

 private:
  struct State {
    std::mutex mutex;
    std::multiset<std::string> payloads;
    Counter seen;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  panic::PanicHook previous_;
};

// Polls every 1 ms until the condition holds or kPatience has passed, for state with nothing to
// wait on, such as the pool's thread counts.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = steady_clock::now() + kPatience;
  while (!condition()) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each of the 2000 tasks adds its worker's name to a set, which must end holding only
// vandrel-async.
TEST(Runtime, RunsManyTasksOnItsWorkers) {
  constexpr int kTasks = 2000;
  Counter done;
  std::mutex mutex;
  std::set<std::string> names;
  for (int i = 0; i < kTasks; ++i) {
    spawn_background_task([&] {
      {
        std::lock_guard lock(mutex);
        names.insert(panic::current_thread_name());
      }
      done.add();
    });
  }
  ASSERT_TRUE(done.wait_for_at_least(kTasks));
  std::lock_guard lock(mutex);
  EXPECT_EQ(names, std::set<std::string>{"vandrel-async"});
}

TEST(Runtime, PanickingTaskEndsAloneAndLaterTasksStillRun) {
  QuietHook hook;
  // More failures than there are workers, so that every worker meets one.
  const int failures = 4 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  // For example, with 8 hardware threads this makes 32 failures, 16 panics and 16 exceptions; max
  // keeps the count at 8 or more when hardware_concurrency reports 0 or 1.
  for (int i = 0; i < failures; ++i) {
    if (i % 2 == 0) {
      spawn_background_task([] { panic::panic("task panicked"); });
    } else {
      spawn_background_task([] { throw std::runtime_error("task threw"); });
    }
  }
  constexpr int kLater = 200;
  Counter done;
  // These 200 tasks can all finish only if the workers keep running after each failed task.
  for (int i = 0; i < kLater; ++i) spawn_background_task([&] { done.add(); });
  ASSERT_TRUE(done.wait_for_at_least(kLater));
  // The reports may still arrive after the later tasks are done, so the test waits for all of them
  // too.
  ASSERT_TRUE(hook.wait_for(failures));
  std::multiset<std::string> expected;
  for (int i = 0; i < failures; ++i) expected.insert(i % 2 == 0 ? "task panicked" : "task threw");
  EXPECT_EQ(hook.payloads(), expected);
}

TEST(BlockingPool, WaitGivesTheJobsResult) {
  auto handle = run_on_blocking_pool<std::string>([] { return panic::current_thread_name(); });
  auto result = handle.wait();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, "vandrel-blocking");
}

// Either kind of failure gives the same fixed error text from wait, while the payload still
// reaches the hook.
TEST(BlockingPool, FailedJobGivesAnErrorAndIsReported) {
  struct Case {
    std::string name;
    std::function<int()> job;
    std::string payload;
  };
  const Case cases[] = {
      {"panic", []() -> int { panic::panic("job panicked"); }, "job panicked"},
      {"exception", []() -> int { throw std::runtime_error("job threw"); }, "job threw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuietHook hook;
    auto result = run_on_blocking_pool<int>(c.job).wait();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "blocking job panicked or was cancelled");
    ASSERT_TRUE(hook.wait_for(1));
    EXPECT_EQ(hook.payloads(), std::multiset<std::string>{c.payload});
  }
}

TEST(BlockingPool, GrowsSoThatJobsWaitingForEachOtherAllFinish) {
  constexpr int kJobs = 20;
  Counter arrived;
  std::vector<BlockingHandle<bool>> handles;
  for (int i = 0; i < kJobs; ++i) {
    // Each job returns only once all of them run at the same time.
    handles.push_back(run_on_blocking_pool<bool>([&] {
      arrived.add();
      // With fewer than 20 threads, some jobs could not start until others returned, so the
      // waiting ones would time out after kPatience and return false.
      return arrived.wait_for_at_least(kJobs);
    }));
  }
  for (auto& handle : handles) {
    auto all_met = handle.wait();
    ASSERT_TRUE(all_met);
    EXPECT_TRUE(*all_met);
  }
  EXPECT_GE(detail::blocking_pool_state().threads, static_cast<size_t>(kJobs));
}

TEST(BlockingPool, IdleThreadsAreReusedAndEndAfterTheIdleTime) {
  // A short idle time first lets threads left by earlier tests in this process end, so the count
  // below starts from zero.
  detail::set_blocking_idle_timeout(20ms);
  ASSERT_TRUE(wait_until([] { return detail::blocking_pool_state().threads == 0; }))
      << "idle threads did not end";

  // A long idle time keeps the single thread alive between the two jobs, and waiting until it is
  // idle lets the second job go to it instead of to a new thread.
  detail::set_blocking_idle_timeout(kPatience);
  auto first = run_on_blocking_pool<pthread_t>([] { return pthread_self(); }).wait();
  ASSERT_TRUE(first);
  ASSERT_TRUE(wait_until([] { return detail::blocking_pool_state().idle == 1; }));
  auto second = run_on_blocking_pool<pthread_t>([] { return pthread_self(); }).wait();
  ASSERT_TRUE(second);
  EXPECT_TRUE(pthread_equal(*first, *second)) << "the idle thread was not reused";
  EXPECT_EQ(detail::blocking_pool_state().threads, 1u);

  // Leaves a 10 s idle time, instead of kPatience, for whatever runs after this test.
  detail::set_blocking_idle_timeout(10s);
}

}  // namespace
}  // namespace vandrel::runtime
