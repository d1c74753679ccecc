#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "internal/base/pacing.h"

namespace tarnwick::test {

// A clock that moves only when the code under test pauses (by the pause's
// length) or when the test moves it, so that intervals can be checked
// exactly. Records each pause; `on_pause` runs after each.
class FakePacing final : public base::Pacing {
 public:
  Clock::time_point Now() override { return now; }
  void Pause(std::chrono::milliseconds duration) override {
    pauses.push_back(duration.count());
    now += duration;
    ++paused;
    if (on_pause) on_pause();
  }

  // Far from the clock's epoch, as a steady clock's reading is.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::vector<long> pauses;    // in milliseconds
  std::atomic<int> paused{0};  // pauses so far, for another thread to see
  std::function<void()> on_pause;
};

}  // namespace tarnwick::test
