#include "internal/base/pacing.h"

#include <thread>

namespace tarnwick::base {
namespace {

class RealPacing final : public Pacing {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Pause(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Pacing& Pacing::Real() {
  static RealPacing* const pacing = new RealPacing;
  return *pacing;
}

}  // namespace tarnwick::base
