#include "cmd/tarnwick/alert_handler.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/monitor/output/report.h"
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
    // Root-login alerts and others in turn: the root line follows only the
    // former; the others are told apart by their unit.
    const bool root = i % 2 == 0;
    const std::string unit = "unit" + std::to_string(i);
    handled->queue.Put(root ? monitor::LoginAlert(monitor::AlertKind::kRootLogin, nullptr, t)
                            : monitor::LogSuppressedAlert(unit, "1", t));
    expected += root
                    ? "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
                      "消息: 检测到来自的root登录 | 数据: <nil>\nROOT用户登入\n"
                    : "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
                      "消息: journald丢弃了" +
                          unit + "的1条日志 | 数据: <nil>\n";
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
