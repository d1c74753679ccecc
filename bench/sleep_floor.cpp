// The floor under the idle figure: a process that only wakes ten times a
// second and does nothing else. Its CPU time is the cost of the wake-ups.

#include <chrono>
#include <thread>

int main() {
  for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
