/*
 * Limits a view's automatic reloads in a sliding period: crashed drops times older than kPeriod,
 * grants a reload while fewer than kMaxReloads remain, otherwise stops until reset.
 */
#include "shell/crash_reloads.h"

namespace vandrel::shell {

CrashReloads::Answer CrashReloads::crashed(Clock::time_point now) {
  if (stopped_) return Answer::kNone;
  while (!reloads_.empty() && now - reloads_.front() >= kPeriod) reloads_.pop_front();
  if (reloads_.size() < static_cast<size_t>(kMaxReloads)) {
    reloads_.push_back(now);
    return Answer::kReload;
  }
  stopped_ = true;
  return Answer::kStop;
}

void CrashReloads::reset() {
  reloads_.clear();
  stopped_ = false;
}

}  // namespace vandrel::shell
