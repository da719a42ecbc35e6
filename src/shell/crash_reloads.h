#pragma once

#include <chrono>
#include <deque>

namespace vandrel::shell {

// How often one view whose web process ended is loaded again on its own. A page that takes its
// web process down on every load (a refused redirect did) would otherwise crash and reload for
// as long as the program runs. UI thread.
class CrashReloads {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxReloads = 3;
  static constexpr std::chrono::seconds kPeriod{60};

  enum class Answer {
    kReload,  // load the page again
    kStop,    // the first crash past the limit: no more reloads, say so once
    kNone,    // reloads have stopped
  };

  // A crash at `now`: at most kMaxReloads reloads in any kPeriod, then none until reset().
  Answer crashed(Clock::time_point now);
  // The program loads something into the view itself (the user's Home or Reload): the view
  // gets its reloads back.
  void reset();

 private:
  std::deque<Clock::time_point> reloads_;
  bool stopped_ = false;
};

}  // namespace vandrel::shell
