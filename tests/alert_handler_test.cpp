#include "cmd/tarnwick/alert_handler.h"

#include <memory>
#include <string>
#include <thread>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "tests/capture.h"

namespace tarnwick {
namespace {

using monitor::Alert;

base::TimePoint At(const char* zone_name, absl::CivilSecond civil, int32_t nanos) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone(std::string("/usr/share/zoneinfo/") + zone_name, &zone));
  return {absl::ToUnixSeconds(absl::FromCivil(civil, zone)), nanos, zone, 5'000'000'000};
}

TEST(AlertHandler, AlertLineAndTheRootLineForExactlySSH_ROOT_LOGIN) {
  auto event = std::make_shared<monitor::SSHLoginEvent>();
  event->Timestamp = At("Asia/Shanghai", absl::CivilSecond(2024, 3, 5, 9, 5, 3), 120'000'000);
  event->Username = "root";
  event->SourceIP = "192.0.2.7";
  const base::TimePoint shanghai =
      At("Asia/Shanghai", absl::CivilSecond(2024, 3, 5, 9, 5, 3), 999'000'000);
  const base::TimePoint utc = At("UTC", absl::CivilSecond(2024, 3, 5, 1, 5, 3), 0);
  const struct {
    Alert alert;
    const char* logged;
  } kCases[] = {
      {{"SSH_ROOT_LOGIN", "HIGH", "检测到来自192.0.2.7的root登录", shanghai, event},
       "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: 2024-03-05T09:05:03+08:00 | "
       "消息: 检测到来自192.0.2.7的root登录 | 数据: &{Timestamp:2024-03-05 09:05:03.12 +0800 "
       "CST m=+5.000000000 Hostname: Username:root Method: SourceIP:192.0.2.7 Port: Service: "
       "PID: Message:}\n"
       "ROOT用户登入\n"},
      {{"", "", "", utc, nullptr},
       "[告警] 类型:  | 级别:  | 时间: 2024-03-05T01:05:03Z | 消息:  | 数据: <nil>\n"},
      {{"ssh_root_login", "HIGH", "m", utc, nullptr},
       "[告警] 类型: ssh_root_login | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | 消息: m | 数据: "
       "<nil>\n"},
      {{"SSH_ROOT_LOGIN ", "HIGH", "m", utc, nullptr},
       "[告警] 类型: SSH_ROOT_LOGIN  | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | 消息: m | 数据: "
       "<nil>\n"},
      {{"SSH_ROOT_LOGI", "HIGH", "two\nlines", utc, nullptr},
       "[告警] 类型: SSH_ROOT_LOGI | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | 消息: two\nlines | "
       "数据: <nil>\n"},
      {{"SSH_LOG_SUPPRESSED", "HIGH", "journald丢弃了ssh.service的25002条日志", utc, nullptr},
       "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: journald丢弃了ssh.service的25002条日志 | 数据: <nil>\n"},
      {{"SSH_ROOT_LOGIN", "", "", utc, nullptr},
       "[告警] 类型: SSH_ROOT_LOGIN | 级别:  | 时间: 2024-03-05T01:05:03Z | 消息:  | 数据: <nil>\n"
       "ROOT用户登入\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged);
    MemoryFile log;
    base::Logger logger(log.fd());
    LogAlert(c.alert, logger);
    EXPECT_EQ(WithoutLogPrefixes(log.Text()), c.logged);
  }
}

TEST(AlertHandler, LogsABurstInQueueOrder) {
  // The handler never returns, so it runs detached over what it uses, which
  // is never freed; its closure keeps that reachable for leak checkers.
  struct Handled {
    monitor::AlertQueue queue{100};
    MemoryFile log;
    base::Logger logger{log.fd()};
  };
  auto* const handled = new Handled;
  std::thread([handled] { handleAlerts(&handled->queue, handled->logger); }).detach();
  const base::TimePoint t = At("UTC", absl::CivilSecond(2024, 3, 5, 1, 5, 3), 0);
  constexpr int kAlerts = 250;  // more than the queue holds
  for (int i = 0; i < kAlerts; ++i) {
    handled->queue.Put(Alert{"SSH_ROOT_LOGIN", "HIGH", std::to_string(i), t, nullptr});
  }
  std::string expected;
  for (int i = 0; i < kAlerts; ++i) {
    expected += "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | 消息: " +
                std::to_string(i) + " | 数据: <nil>\nROOT用户登入\n";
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
