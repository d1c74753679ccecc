#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace tarnwick::monitor {

// What an alert is about. Everything that follows from the kind is in the
// one table below; a kind is added by a value here and its row there (and
// its entries in the package's journal catalog).
enum class AlertKind {
  kRootLogin,      // root logged in; Data is the login
  kLogSuppressed,  // journald dropped lines of the SSH server, so logins may be missing; no Data
  kNewSource,      // a user logged in from a network never seen for them; Data is the login
  kLoginAfterFailures,  // a login from a network that had just failed many times; Data is the login
  kCount,               // not a kind: how many there are; stays last
};

// One kind of alert, as its lines and records show it.
struct AlertKindRow {
  AlertKind kind;
  std::string_view type;   // "类型" and TARNWICK_ALERT_TYPE
  std::string_view level;  // "级别" and TARNWICK_ALERT_LEVEL
  // The text of "消息": "{Name}" stands for a value of the alert, filled in
  // once, never read again: the login's SourceIP, Username or Hostname, the
  // DroppedUnit and DroppedCount ("?" when journald gave none) of a notice,
  // or a field a rule gave the login (SOURCE_NETWORK, ...); empty when the
  // alert has no such value.
  std::string_view message;
  char priority;             // syslog priority of its journal record: '1' alert ... '6' info
  char priority_when_known;  // the same when a known source names its login
  std::string_view message_id;
  bool about_login;        // its records carry the login's values
  bool root_line_follows;  // "ROOT用户登入" follows its line
};

inline constexpr AlertKindRow kAlertKinds[] = {
    {AlertKind::kRootLogin, "SSH_ROOT_LOGIN", "HIGH", "检测到来自{SourceIP}的root登录", '1', '5',
     "a5183577875a4ab0baae5b2db1b4d4e8", true, true},
    {AlertKind::kLogSuppressed, "SSH_LOG_SUPPRESSED", "HIGH",
     "journald丢弃了{DroppedUnit}的{DroppedCount}条日志", '1', '1',
     "3705a49f919c47e39ca4c23678d5fc7d", false, false},
    {AlertKind::kNewSource, "SSH_NEW_SOURCE", "MEDIUM",
     "检测到用户{Username}首次从{SOURCE_NETWORK}({SourceIP})登录", '4', '4',
     "2680f38bd1da4b31bc9cc6ee37a4d735", true, false},
    {AlertKind::kLoginAfterFailures, "SSH_LOGIN_AFTER_FAILURES", "HIGH",
     "检测到用户{Username}在{FAILURES}次失败后从{SourceIP}登录", '2', '2',
     "260675bc570842a38055c874351dbf29", true, false},
};

// The row of `kind`.
constexpr const AlertKindRow& RowOf(AlertKind kind) {
  return kAlertKinds[static_cast<size_t>(kind)];
}

// Every kind has its row, in the order of the kinds.
constexpr bool RowsInKindOrder() {
  for (size_t i = 0; i < std::size(kAlertKinds); ++i) {
    if (static_cast<size_t>(kAlertKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(RowsInKindOrder(), "kAlertKinds: one row a kind, in the kinds' order");
static_assert(std::size(kAlertKinds) == static_cast<size_t>(AlertKind::kCount),
              "kAlertKinds: a row for every kind");

}  // namespace tarnwick::monitor
