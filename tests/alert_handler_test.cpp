#include "cmd/tarnwick/alert_handler.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/monitor/report.h"
#include "tests/capture.h"
#include "tests/time_points.h"

namespace tarnwick {
namespace {

TEST(AlertHandler, LogsABurstInQueueOrder) {
  // The handler never returns, so it runs detached over what it uses, which
  // is never freed; its closure keeps that reachable for leak checkers.
  struct Handled {
    monitor::AlertQueue queue{100};
    MemoryFile log;
    base::Logger logger{log.fd()};
    monitor::TerminalOutput output{&logger, log.fd()};
    monitor::Reporter reporter{&output};
  };
  auto* const handled = new Handled;
  std::thread([handled] { handleAlerts(&handled->queue, handled->reporter); }).detach();
  const base::TimePoint t =
      test::At(absl::UTCTimeZone(), absl::CivilSecond(2024, 3, 5, 1, 5, 3), 0, 1);
  constexpr int kAlerts = 250;  // more than the queue holds
  std::string expected;
  for (int i = 0; i < kAlerts; ++i) {
    // Root-login alerts and others in turn: the root line follows only the former.
    const bool root = i % 2 == 0;
    monitor::Alert alert =
        root ? monitor::RootLoginAlert(std::make_shared<const monitor::SSHLoginEvent>(), t)
             : monitor::LogSuppressedAlert("ssh.service", "1", t);
    alert.Message = std::to_string(i);
    alert.Data = nullptr;
    handled->queue.Put(alert);
    expected += "[告警] 类型: " + alert.Type +
                " | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | 消息: " + std::to_string(i) +
                " | 数据: <nil>\n" + (root ? "ROOT用户登入\n" : "");
  }
  // Wait until the handler has logged every line (a deadline, not a sleep).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (WithoutLogPrefixes(handled->log.Text()).size() < expected.size() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(WithoutLogPrefixes(handled->log.Text()), expected);
}

}  // namespace
}  // namespace tarnwick
