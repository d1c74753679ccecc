/*
 * Turns what the daemon has to say, given as enum values, events and alerts, into finished texts
 * and hands each to a single Output as a Line. Fixed wording comes from tables indexed by enum
 * value, and the rest is built in a string owned by the calling method or its thread. A Line only
 * borrows that text, so an output must use or copy it before Write returns. Default chooses the
 * output once for the process, and the fatal methods do not return. The two functions at the end
 * build the alerts whose fields AlertLine puts into words.
 */
#include "internal/monitor/report.h"

#include <unistd.h>

#include <array>
#include <iterator>

#include "internal/base/log.h"
#include "internal/journal/library.h"
#include "internal/journal/native_log.h"
#include "internal/monitor/journal_output.h"

namespace tarnwick::monitor {
namespace {

// A row of a table: the words and the kind they are written under. In kFailureContexts the text is
// only the part before the colon, and Failed adds the cause.
struct SayText {
  LineKind kind;
  std::string_view text;
};

// By FixedLine, in its order.
constexpr SayText kSayTexts[] = {
    {LineKind::kInfo, "启动tarnwick..."},
    {LineKind::kInfo, "初始化SSH监控器..."},
    {LineKind::kInfo, "启用告警处理..."},
    {LineKind::kInfo, "启动tarnwick完成."},
    {LineKind::kInfo, "tarnwick正在运行..."},
    {LineKind::kInfo, "按Ctrl+C退出..."},
    {LineKind::kInfo, "停止SSH监控器..."},
    {LineKind::kInfo, "tarnwick已退出."},
    {LineKind::kInfo, "启动SSH监控..."},
    {LineKind::kInfo, "停止SSH监控..."},
    {LineKind::kFollowerError, "日志文件在读取时被截断, 已跳过其中无法读取的部分"},
};
// Catches a missing or extra row, not two rows in the wrong order. kTruncatedFile has the value
// 10, so eleven rows are needed. An enumerator added after it must also be named here, or Say
// would index past the table.
static_assert(std::size(kSayTexts) == static_cast<size_t>(FixedLine::kTruncatedFile) + 1);

// By Failure, in its order.
constexpr SayText kFailureContexts[] = {
    {LineKind::kInfo, "提高文件描述符上限失败"},
    {LineKind::kFollowerError, "读取日志错误"},
    {LineKind::kFollowerError, "获取日志条目错误"},
    {LineKind::kFollowerError, "重新打开日志失败"},
    {LineKind::kWarning, "读取保存的日志位置失败, 从日志末尾开始"},
    {LineKind::kFollowerError, "保存日志位置失败"},
};
// The same guard for Failed, which uses the enum value as an index without a check of its own.
static_assert(std::size(kFailureContexts) == static_cast<size_t>(Failure::kSavePosition) + 1);

// By FatalFailure, in its order.
constexpr std::string_view kFatalContexts[] = {
    "屏蔽中断信号失败",
    "启动SSH监控器失败",
    "等待中断信号失败",
    "停止SSH监控器失败",
};
static_assert(std::size(kFatalContexts) == static_cast<size_t>(FatalFailure::kStopMonitor) + 1);

// Returns an owned string because Line holds only a view; callers keep the result in a local until
// the output has taken it.
std::string WithCause(std::string_view context, std::string_view cause) {
  std::string text(context);
  text += ": ";
  text += cause;
  return text;
}

// Shared by both alert builders, so that the two alerts carry the same level.
constexpr std::string_view kAlertLevelHigh = "HIGH";

// The _exit is reached only if the output returns after all. It runs no exit handlers and no
// static destructors, so threads that are still running do not meet destroyed objects.
[[noreturn]] void WriteFatal(Output* output, std::string_view text) {
  output->WriteFatal({.kind = LineKind::kFatal, .text = text});
  _exit(1);
}

}  // namespace

void TerminalOutput::Write(const Line& line) {
  // Only a card goes to card_fd_; other kinds become log lines. The event and alert pointers are
  // not used in this form, as the text already says it all.
  if (line.kind != LineKind::kLoginCard) {
    logger_->Log(line.text);
    return;
  }
  for (const std::string& card_line : line.card) base::WriteFully(card_fd_, card_line);
}

void TerminalOutput::WriteFatal(const Line& line) { logger_->Fatal(line.text); }

// The static is initialised by the lambda at the first call, and later calls get the same pointer.
Reporter& Reporter::Default() {
  static Reporter* const reporter = [] {
    Output* output = new TerminalOutput(&base::StdLogger(), STDOUT_FILENO);
    // Under a service manager whose output goes to the journal, lines are
    // sent as records of their own; in a terminal, a pipe or a file, not.
    const bool lines = journal::IsJournalStream(STDERR_FILENO);
    // Log lines go to standard error and cards to standard output, and the two can be redirected
    // separately, so each stream gets its own answer.
    const bool cards = journal::IsJournalStream(STDOUT_FILENO);
    std::unique_ptr<journal::NativeLog> native;
    // The library is tried only when a stream leads to the journal. If Open fails, its status is
    // dropped and the terminal form stays in use.
    if ((lines || cards) && journal::NativeLog::Open(journal::Library::Default(), &native).ok()) {
      const journal::NativeLog* const log = native.release();  // kept for the process
      // The terminal output made above is passed in before `output` is assigned, so the journal
      // form wraps it and both live as long as the process.
      output = new JournalOutput(
          [log](std::span<const std::string_view> fields) { return log->Send(fields); }, output,
          lines, cards);
    }
    return new Reporter(output);
  }();
  return *reporter;
}

void Reporter::Say(FixedLine line) {
  const SayText& said = kSayTexts[static_cast<size_t>(line)];
  output_->Write({.kind = said.kind, .text = said.text});
}

void Reporter::Failed(Failure failure, std::string_view cause) {
  const SayText& context = kFailureContexts[static_cast<size_t>(failure)];
  // Must stay alive across the Write below, which gets only a view of it.
  const std::string text = WithCause(context.text, cause);
  output_->Write({.kind = context.kind, .text = text});
}

void Reporter::PositionLost(uint64_t realtime_usec) {
  std::string text = "保存的日志位置已不在日志中, ";
  base::AppendCardTime(&text, base::StoredTime(realtime_usec));
  text += "之后的SSH登录可能缺失";
  output_->Write({.kind = LineKind::kWarning, .text = text});
}

void Reporter::EntriesDeleted(uint64_t from_usec, uint64_t to_usec) {
  std::string text = "journald在读取前删除了日志条目, ";
  base::AppendCardTime(&text, base::StoredTime(from_usec));
  text += "至";
  base::AppendCardTime(&text, base::StoredTime(to_usec));
  text += "之间的SSH登录可能缺失";
  output_->Write({.kind = LineKind::kWarning, .text = text});
}

void Reporter::SettingsLoaded(const config::SSHMonitor& settings) {
  const std::string text = "加载SSH监控配置: " + config::TextForm(settings) + "\n";
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::LoginCard(const SSHLoginEvent& event) {
  // Only the follower writes cards; its lines keep their storage from card to card.
  thread_local std::array<std::string, 10> lines;
  // Overwrites one slot. Assigning keeps the string's buffer, so the storage is reused for the
  // next card. The line feed makes the slot a complete line, as the output writes slots one by
  // one: label "用户: " and value "root" give "用户: root\n".
  const auto set = [](std::string* line, std::string_view label, std::string_view value) {
    line->assign(label);
    line->append(value);
    line->push_back('\n');
  };
  set(&lines[0], "════════ SSH登录事件 ════════", "");
  // The time is appended in place, so this slot is filled without the helper but must end in a
  // line feed too.
  lines[1].assign("时间: ");
  base::AppendCardTime(&lines[1], event.Timestamp);
  lines[1].push_back('\n');
  set(&lines[2], "主机: ", event.Hostname);
  set(&lines[3], "用户: ", event.Username);
  set(&lines[4], "方式: ", event.Method);
  set(&lines[5], "来源IP: ", event.SourceIP);
  set(&lines[6], "端口: ", event.Port);
  // Two values share this slot: service "sshd" and PID "812" give "服务: sshd (PID: 812)\n".
  lines[7].assign("服务: ");
  lines[7] += event.Service;
  lines[7] += " (PID: ";
  lines[7] += event.PID;
  lines[7] += ")\n";
  set(&lines[8], "消息: ", event.Message);
  set(&lines[9], "════════════════════════════════", "");
  // Each of the ten slots must have been assigned by now, because one left out would still show
  // the previous card's text.
  output_->Write({.kind = LineKind::kLoginCard, .card = lines, .event = &event});
}

void Reporter::LoginSummary(const SSHLoginEvent& event) {
  const std::string text = "SSH登录事件: 用户=" + event.Username + ", 来源IP=" + event.SourceIP +
                           ", 方式=" + event.Method;
  output_->Write({.kind = LineKind::kLoginSummary, .text = text, .event = &event});
}

void Reporter::AlertLine(const Alert& alert) {
  std::string text = "[告警] 类型: ";
  text += alert.Type;
  text += " | 级别: ";
  text += alert.Level;
  text += " | 时间: ";
  base::AppendRFC3339(&text, alert.Timestamp);
  text += " | 消息: ";
  text += alert.Message;
  text += " | 数据: ";
  // LogSuppressedAlert sets no Data, so a null payload reaches this call and the line's event
  // pointer for such an alert.
  AppendTextForm(&text, alert.Data);
  text += '\n';
  output_->Write(
      {.kind = LineKind::kAlert, .text = text, .event = alert.Data.get(), .alert = &alert});
  // Decided by Kind, not by the Type text. The second line is a separate Write, so a line from
  // another thread may come between the two.
  if (alert.Kind == AlertKind::kRootLogin) {
    output_->Write(
        {.kind = LineKind::kRootLine, .text = "ROOT用户登入", .event = alert.Data.get()});
  }
}

void Reporter::Fatal(FatalFailure failure, std::string_view cause) {
  const std::string text = WithCause(kFatalContexts[static_cast<size_t>(failure)], cause);
  WriteFatal(output_, text);
}

void Reporter::TaskCannotStart(std::string_view task, std::string_view cause) {
  // The task name is copied into a string because a string_view cannot be joined with + to a
  // literal here.
  const std::string text = WithCause("启动" + std::string(task) + "失败", cause);
  WriteFatal(output_, text);
}

void Reporter::TaskEnded(std::string_view task, std::string_view what) {
  const std::string text = WithCause(std::string(task) + "异常终止", what);
  WriteFatal(output_, text);
}

// `event` must not be null, since its address is read for the message. The alert then shares the
// event instead of copying it.
Alert RootLoginAlert(std::shared_ptr<const SSHLoginEvent> event, base::TimePoint now) {
  Alert alert;
  alert.Type = "SSH_ROOT_LOGIN";
  alert.Level = kAlertLevelHigh;
  alert.Message = "检测到来自" + event->SourceIP + "的root登录";
  alert.Timestamp = now;
  // Moved only after the message is built; moved earlier, `event` would be null when SourceIP is
  // read.
  alert.Data = std::move(event);
  alert.Kind = AlertKind::kRootLogin;
  return alert;
}

Alert LogSuppressedAlert(std::string_view unit, std::optional<std::string_view> count,
                         base::TimePoint now) {
  Alert alert;
  alert.Type = "SSH_LOG_SUPPRESSED";
  alert.Level = kAlertLevelHigh;
  alert.Message = "journald丢弃了";
  alert.Message += unit;
  alert.Message += "的";
  // A missing count shows as "?" in the message but stays empty in DroppedCount. Unit
  // "ssh.service" with count "12" gives "journald丢弃了ssh.service的12条日志" and a DroppedCount of "12".
  alert.Message += count.value_or("?");
  alert.Message += "条日志";
  alert.Timestamp = now;
  alert.Kind = AlertKind::kLogSuppressed;
  alert.DroppedUnit = unit;
  alert.DroppedCount = count.value_or("");
  return alert;
}

}  // namespace tarnwick::monitor
