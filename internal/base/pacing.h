#pragma once

#include <chrono>

namespace tarnwick::base {

// The time a loop paces itself by: a steady clock and a pause measured on it,
// side by side, so that a test that drives the pause drives the clock too and
// can check intervals exactly. The real one reads std::chrono::steady_clock
// and sleeps. Any thread.
class Pacing {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Pacing() = default;
  virtual Clock::time_point Now() = 0;
  virtual void Pause(std::chrono::milliseconds duration) = 0;

  // The process's pacing: the steady clock and a sleep. Never destroyed.
  static Pacing& Real();
};

}  // namespace tarnwick::base
