#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace vandrel::updater {

// Managed application state: keeps a second update flow from starting while one runs.
struct UpdateState {
  std::shared_ptr<std::atomic<bool>> in_progress = std::make_shared<std::atomic<bool>>(false);
};

// Owns the running flow's claim on `in_progress`: dropping it ends the claim, also when the task
// that holds it unwinds or is dropped unfinished. Only the flow that won the flag creates one.
class UpdateInProgressGuard {
 public:
  explicit UpdateInProgressGuard(std::shared_ptr<std::atomic<bool>> in_progress)
      : in_progress_(std::move(in_progress)) {}
  UpdateInProgressGuard(UpdateInProgressGuard&& other) noexcept
      : in_progress_(std::move(other.in_progress_)) {}
  UpdateInProgressGuard& operator=(UpdateInProgressGuard&&) = delete;
  UpdateInProgressGuard(const UpdateInProgressGuard&) = delete;
  UpdateInProgressGuard& operator=(const UpdateInProgressGuard&) = delete;
  // Release: whatever the flow did before is visible to the check that wins the flag next.
  ~UpdateInProgressGuard() {
    if (in_progress_) in_progress_->store(false, std::memory_order_release);
  }

 private:
  std::shared_ptr<std::atomic<bool>> in_progress_;
};

}  // namespace vandrel::updater
