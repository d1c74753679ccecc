#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/config/config.h"
#include "internal/journal/reader.h"
#include "internal/monitor/event/types.h"

namespace tarnwick::base {
class Logger;
}

namespace tarnwick::monitor {

// Every text the daemon writes is made here; the other parts hand the
// reporter values and say which line they mean.

// What a line is, whatever its words; an output may treat kinds apart.
enum class LineKind {
  kInfo,           // start-up, shutdown and other lines of the daemon's life
  kLoginCard,      // the console card of a login
  kLoginSummary,   // the log line of a login
  kAlert,          // an alert line
  kRootLine,       // "ROOT用户登入", after a root-login alert
  kFollowerError,  // the journal could not be read, reopened, or was truncated
  kWarning,        // logins may be missing
  kConfigWarning,  // the operator's file, or a line of it, that does not apply
  kFatal,          // the line after which the process ends with status 1
};

// One line as it leaves the reporter: its text, and the values it was made
// of, for output forms that keep them apart from the text.
struct Line {
  LineKind kind = LineKind::kInfo;
  // The message without the logger's prefix; empty for a card.
  std::string_view text = {};
  // A card's lines, each ending in a line feed.
  std::span<const std::string> card = {};
  // The login that a card, a summary or a root-login alert is about.
  const SSHLoginEvent* event = nullptr;
  // The alert of an alert line.
  const Alert* alert = nullptr;
  // A warning of entries deleted unread: the span in which logins may be missing.
  std::optional<journal::TimeSpan> missed = {};
  // A warning about the saved position: the real time of its entry.
  std::optional<uint64_t> saved_usec = {};
  // Which warning a kWarning line is, for readers of its values:
  // "POSITION_LOST", "POSITION_AHEAD", "ENTRIES_DELETED"; empty for others.
  std::string_view warning = {};
};

// One value that a line carries, by name ("USER", "ALERT_TYPE", ...).
struct LineField {
  std::string_view name;
  std::string value;
};

// The values of `line` that an output form keeps apart from the text, by the
// one table of which kind carries which: the login's (and what the rules
// gave it) for a card, a summary and an alert about a login; the alert's
// type and level, and what journald dropped, for an alert line; which
// warning, and its span or saved time, for a warning. A line about a login
// or an alert carries the time of its event (EVENT_USEC: the login's time,
// or the alert's when it is about no login). Empty values are left out.
std::vector<LineField> FieldsOf(const Line& line);

// An alert's texts, from the one table of alert kinds.
struct AlertTexts {
  std::string_view Type;   // "SSH_ROOT_LOGIN", ...
  std::string_view Level;  // "HIGH", "MEDIUM"
  std::string Message;     // the kind's message with the alert's values in it
};
AlertTexts TextsOf(const Alert& alert);

// Where the reporter's lines go. Write may be called from any thread; each
// line goes out whole, at once.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(const Line& line) = 0;
  // Writes a fatal line, then ends the process at once with status 1; no
  // other thread's line can follow it. (Should it return, the reporter ends
  // the process itself.)
  [[noreturn]] virtual void WriteFatal(const Line& line) = 0;
};

// The terminal form: log lines through `logger` ("YYYY/MM/DD HH:MM:SS "
// prefix, one write each), each card line in one write(2) of its own to
// `card_fd`, at once; a failed write does not stop the card. Both must
// outlive the output.
class TerminalOutput final : public Output {
 public:
  TerminalOutput(base::Logger* logger, int card_fd) : logger_(logger), card_fd_(card_fd) {}
  void Write(const Line& line) override;
  [[noreturn]] void WriteFatal(const Line& line) override;

 private:
  base::Logger* const logger_;
  const int card_fd_;
};

// Fixed lines of the daemon's life.
enum class FixedLine {
  kStarting,             // "启动tarnwick..."
  kInitializingMonitor,  // "初始化SSH监控器..."
  kEnablingAlerts,       // "启用告警处理..."
  kStarted,              // "启动tarnwick完成."
  kRunning,              // "tarnwick正在运行..."
  kPressCtrlC,           // "按Ctrl+C退出..."
  kStoppingMonitor,      // "停止SSH监控器...", by the entry point
  kExited,               // "tarnwick已退出."
  kMonitorStarting,      // "启动SSH监控...", by the monitor
  kMonitorStopping,      // "停止SSH监控...", by the monitor
  kTruncatedFile,        // a journal file shrank while it was read
};

// Lines of a failure that the daemon survives: "<context>: <cause>".
enum class Failure {
  kDescriptorLimit,   // "提高文件描述符上限失败"
  kReadJournal,       // "读取日志错误"
  kReadEntry,         // "获取日志条目错误"
  kReopenJournal,     // "重新打开日志失败"
  kLoadPosition,      // "读取保存的日志位置失败, 从日志末尾开始"
  kSavePosition,      // "保存日志位置失败"
  kSendToJournal,     // "向journald发送日志失败, 改为写入输出流"
  kReadKnownSources,  // "读取已知来源文件失败, 没有已知来源"
  kLoadSeen,          // "读取已见来源失败, 从日志重新学习"
  kSaveSeen,          // "保存已见来源失败"
  kSkipJournalFile,   // "日志文件无法读取, 已跳过": the cause names the file
};

// Fatal lines: "<context>: <cause>".
enum class FatalFailure {
  kBlockInterrupt,  // "屏蔽中断信号失败"
  kStartMonitor,    // "启动SSH监控器失败"
  kWaitInterrupt,   // "等待中断信号失败"
  kStopMonitor,     // "停止SSH监控器失败"
  kLockState,       // "锁定状态目录失败"
};

// Turns what the daemon has to say into lines for `output`, which must
// outlive it. Stateless apart from the output: any thread.
class Reporter {
 public:
  explicit Reporter(Output* output) : output_(output) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  void Say(FixedLine line);
  void Failed(Failure failure, std::string_view cause);
  // The saved position's entry is gone from the journal: "保存的日志位置已不在日志中,
  // <card time of `realtime_usec`>之后的SSH登录可能缺失".
  void PositionLost(uint64_t realtime_usec);
  // The saved position's entry is gone, and its time lies ahead of the
  // current time and of every entry, so the follower takes the tail:
  // "保存的日志位置已不在日志中, 其时间<card time>晚于当前时间, 从日志末尾开始,
  // 本次启动前的SSH登录可能缺失".
  void PositionAhead(uint64_t realtime_usec);
  // journald deleted entries before they were read: "journald在读取前删除了日志条目,
  // <card time of from>至<card time of to>之间的SSH登录可能缺失".
  void EntriesDeleted(uint64_t from_usec, uint64_t to_usec);
  // A line of the known sources that is not a rule, left out:
  // "已知来源文件中的行无效, 已忽略: <file>:<line>: <what>".
  void BadKnownRule(std::string_view where, std::string_view what);
  // The bad lines past those named, left out as well:
  // "已知来源文件中还有<count>行无效, 已忽略: <file>".
  void MoreBadKnownRules(std::string_view file, size_t count);
  // The file changed while it was read, so the rules in effect stay:
  // "已知来源文件在读取时被改动, 沿用原有的<count>条规则: <file>".
  void KnownSourcesChanged(std::string_view file, size_t count);
  // A collector's directory that is not there yet: "日志目录尚不存在, 等待其出现: <dir>".
  void WaitingForDirectory(std::string_view directory);
  // A collector's host that joined, and the logins it had logged before,
  // learned without alerting: "主机<host>加入前的<count>次SSH登录(其中root登录<roots>次,
  // <card time of from>至<card time of to>)已学习, 不告警".
  void HostPastLearned(std::string_view host, uint64_t count, uint64_t roots, uint64_t from_usec,
                       uint64_t to_usec);
  // "已知来源: <file>, <count>条规则".
  void KnownSourcesRead(std::string_view file, size_t count);
  // A reload found the known sources' file in error and keeps the `kept`
  // rules in effect: "已知来源文件有误, 未重新加载, 沿用原有的<kept>条规则: <cause>",
  // `cause` why the file could not be read, or its first line that is no
  // rule ("<file>:<line>: <what>"), then " (共<bad>行无效)" when `bad` > 1.
  void KnownSourcesKept(size_t kept, std::string_view cause, size_t bad);
  // A first start has learned the sources of the logins in the journal:
  // "首次启动: 从日志中已有的SSH登录学习了<count>个(用户, 来源网络)组合, 不告警".
  void SourcesLearned(size_t count);
  // Lines of the sources seen that are not pairs (cut short by a kill or a
  // crash, damaged), left out: "已见来源文件中的行无效, 已丢弃: <count>行,
  // 首个在第<line>行, 保留<kept>个(用户, 来源网络)组合".
  void SeenLinesDropped(size_t count, size_t first_line, size_t kept);
  // "加载SSH监控配置: &{Enabled:true ...}", with a line feed of its own.
  void SettingsLoaded(const config::SSHMonitor& settings);

  // The ten-line console card: frame, 时间 (card time), 主机, 用户, 方式, 来源IP,
  // 端口, 服务 "service (PID: pid)", 消息, frame.
  void LoginCard(const SSHLoginEvent& event);
  // "SSH登录事件: 用户=..., 来源IP=..., 方式=...".
  void LoginSummary(const SSHLoginEvent& event);
  // "[告警] 类型: ... | 级别: ... | 时间: <RFC 3339> | 消息: ... | 数据: <payload text form>",
  // then, for a root-login alert, "ROOT用户登入".
  void AlertLine(const Alert& alert);

  [[noreturn]] void Fatal(FatalFailure failure, std::string_view cause);
  // A task that cannot start: "启动<task>失败: <cause>"; one that an exception
  // ended: "<task>异常终止: <what>".
  [[noreturn]] void TaskCannotStart(std::string_view task, std::string_view cause);
  [[noreturn]] void TaskEnded(std::string_view task, std::string_view what);

 private:
  Output* const output_;
};

}  // namespace tarnwick::monitor
