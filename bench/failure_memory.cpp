// The login-after-failures rule's memory under attack: one million failures
// from one million distinct addresses (spread over as many /24 networks as
// the addresses give, so that the bound of networks is what holds), fed to
// the rule as the monitor hands them on. Prints RssAnon (/proc/self/status)
// before and after, the networks and failures kept, and the CPU per failure.

#include <stdio.h>
#include <time.h>

#include <fstream>
#include <string>

#include "absl/time/time.h"
#include "internal/monitor/rules/login_after_failures_rule.h"

namespace {

long RssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  // --dense: consecutive addresses, 256 to a /24, so that the bound of
  // failures kept is what holds.
  const bool dense = argc > 1 && std::string(argv[1]) == "--dense";
  using tarnwick::monitor::FailureForm;
  using tarnwick::monitor::SSHFailure;
  constexpr int kAddresses = 1'000'000;
  tarnwick::monitor::FailureRuleSlot settings;
  auto* rule = new tarnwick::monitor::LoginAfterFailuresRule(&settings);
  const long before = RssAnonKib();
  const double cpu = CpuSeconds();
  SSHFailure failure;
  failure.Form = FailureForm::kFailedMethod;
  failure.Username = "root";
  for (int i = 0; i < kAddresses; ++i) {
    // Spread: consecutive failures come from different /24 networks.
    const uint32_t a =
        dense ? (10U << 24) + static_cast<uint32_t>(i) : static_cast<uint32_t>(i) * 2'654'435'761U;
    const std::string address = std::to_string(dense ? a >> 24 : 1 + (a >> 24) % 223) + "." +
                                std::to_string((a >> 16) & 255) + "." +
                                std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    const std::string pid = std::to_string(100'000 + i);
    failure.SourceIP = address;
    failure.PID = pid;
    failure.Timestamp = {1'700'000'000 + i / 1000, 0, absl::UTCTimeZone(), 0};
    rule->Failed(failure);
  }
  const double used = CpuSeconds() - cpu;
  printf("failures: %d from %d distinct addresses\n", kAddresses, kAddresses);
  printf("networks kept: %zu, failures kept: %zu\n", rule->runs().places(), rule->runs().records());
  printf("RssAnon: %ld KiB before, %ld KiB after (%.1f MiB of the rule)\n", before, RssAnonKib(),
         static_cast<double>(RssAnonKib() - before) / 1024);
  printf("CPU per failure: %.0f ns\n", used * 1e9 / kAddresses);
  return 0;
}
