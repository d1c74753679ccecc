/*
 * Builds the daemon's messages and passes each one as a Line to an Output, either the terminal
 * form defined here or another. Fixed texts come from tables indexed by enum value, while the rest
 * are put together from the caller's values. A Line merely borrows its text, card, event and
 * alert, so an output has to finish with them before its write returns. FieldsOf later reads the
 * same Line to list its values by name, and TextsOf fills the alert texts from the table of alert
 * kinds.
 */
#include "internal/monitor/output/report.h"

#include <unistd.h>

#include <array>
#include <iterator>

#include "internal/base/log.h"

namespace tarnwick::monitor {
namespace {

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
// The enum value is the index, so the last enumerator, 10, needs 11 rows. This catches a missing
// or extra row but not two rows swapped, and an enumerator added at the end must be named here
// instead.
static_assert(std::size(kSayTexts) == static_cast<size_t>(FixedLine::kTruncatedFile) + 1);

// By Failure, in its order.
constexpr SayText kFailureContexts[] = {
    {LineKind::kInfo, "提高文件描述符上限失败"},
    {LineKind::kFollowerError, "读取日志错误"},
    {LineKind::kFollowerError, "获取日志条目错误"},
    {LineKind::kFollowerError, "重新打开日志失败"},
    {LineKind::kWarning, "读取保存的日志位置失败, 从日志末尾开始"},
    {LineKind::kFollowerError, "保存日志位置失败"},
    {LineKind::kFollowerError, "向journald发送日志失败, 改为写入输出流"},
    {LineKind::kConfigWarning, "读取已知来源文件失败, 没有已知来源"},
    {LineKind::kFollowerError, "读取已见来源失败, 从日志重新学习"},
    {LineKind::kFollowerError, "保存已见来源失败"},
    {LineKind::kFollowerError, "日志文件无法读取, 已跳过"},
};
static_assert(std::size(kFailureContexts) == static_cast<size_t>(Failure::kSkipJournalFile) + 1);

// By FatalFailure, in its order.
constexpr std::string_view kFatalContexts[] = {
    "屏蔽中断信号失败",  "启动SSH监控器失败", "等待中断信号失败",
    "停止SSH监控器失败", "锁定状态目录失败",
};
static_assert(std::size(kFatalContexts) == static_cast<size_t>(FatalFailure::kLockState) + 1);

// Whether `line` is about a login: its records carry the login's values.
bool AboutLogin(const Line& line) {
  // A root line is left out on purpose: it gets the event's time in FieldsOf, but not the login's
  // values, which the alert line before it carries.
  if (line.kind == LineKind::kLoginCard || line.kind == LineKind::kLoginSummary) return true;
  return line.kind == LineKind::kAlert && line.alert != nullptr &&
         RowOf(line.alert->Kind).about_login;
}

// The value that "{name}" stands for in an alert's message (AlertKindRow).
std::string_view AlertValue(const Alert& alert, std::string_view name) {
  // The dropped-entry names are answered before the check of Data, because they come from the
  // alert itself and need no login.
  if (name == "DroppedUnit") return alert.DroppedUnit;
  if (name == "DroppedCount") {
    // An unknown count still has to fill its place in the sentence, hence the question mark.
    return alert.DroppedCount ? std::string_view(*alert.DroppedCount) : std::string_view("?");
  }
  if (alert.Data == nullptr) return {};
  const SSHLoginEvent& event = *alert.Data;
  if (name == "SourceIP") return event.SourceIP;
  if (name == "Username") return event.Username;
  if (name == "Hostname") return event.Hostname;
  // Names that are not built in are looked up among the values that the rules gave the login.
  return event.RuleValue(name);
}

void Add(std::vector<LineField>* fields, std::string_view name, std::string value) {
  // Dropping empty values here lets callers add optional fields without testing them first.
  if (!value.empty()) fields->push_back({name, std::move(value)});
}

// `at` in microseconds since 1970, as the journal's own times are given;
// empty for no time at all (the epoch itself).
std::string UsecText(const base::TimePoint& at) {
  if (at.unix_seconds == 0 && at.nanos == 0) return {};
  // Whole microseconds, the rest cut off: 5 s and 1234567 ns give 5001234.
  return std::to_string(at.unix_seconds * 1'000'000 + at.nanos / 1000);
}

std::string WithCause(std::string_view context, std::string_view cause) {
  std::string text(context);
  text += ": ";
  text += cause;
  return text;
}

[[noreturn]] void WriteFatal(Output* output, std::string_view text) {
  output->WriteFatal({.kind = LineKind::kFatal, .text = text});
  _exit(1);
}

}  // namespace

void TerminalOutput::Write(const Line& line) {
  if (line.kind != LineKind::kLoginCard) {
    logger_->Log(line.text);
    return;
  }
  // The result of each write is ignored, so the lines after a failed one are still tried.
  for (const std::string& card_line : line.card) base::WriteFully(card_fd_, card_line);
}

void TerminalOutput::WriteFatal(const Line& line) { logger_->Fatal(line.text); }

void Reporter::Say(FixedLine line) {
  // The enum value indexes the table directly, without a range check, so `line` must be a declared
  // enumerator.
  const SayText& said = kSayTexts[static_cast<size_t>(line)];
  output_->Write({.kind = said.kind, .text = said.text});
}

void Reporter::Failed(Failure failure, std::string_view cause) {
  const SayText& context = kFailureContexts[static_cast<size_t>(failure)];
  // Kept in a local because the Line holds a view of it; the string must live through the Write
  // call.
  const std::string text = WithCause(context.text, cause);
  output_->Write({.kind = context.kind, .text = text});
}

void Reporter::PositionLost(uint64_t realtime_usec) {
  std::string text = "保存的日志位置已不在日志中, ";
  base::AppendCardTime(&text, base::StoredTime(realtime_usec));
  text += "之后的SSH登录可能缺失";
  output_->Write({.kind = LineKind::kWarning,
                  .text = text,
                  .saved_usec = realtime_usec,
                  .warning = "POSITION_LOST"});
}

void Reporter::PositionAhead(uint64_t realtime_usec) {
  std::string text = "保存的日志位置已不在日志中, 其时间";
  base::AppendCardTime(&text, base::StoredTime(realtime_usec));
  text += "晚于当前时间, 从日志末尾开始, 本次启动前的SSH登录可能缺失";
  output_->Write({.kind = LineKind::kWarning,
                  .text = text,
                  .saved_usec = realtime_usec,
                  .warning = "POSITION_AHEAD"});
}

void Reporter::EntriesDeleted(uint64_t from_usec, uint64_t to_usec) {
  std::string text = "journald在读取前删除了日志条目, ";
  base::AppendCardTime(&text, base::StoredTime(from_usec));
  text += "至";
  base::AppendCardTime(&text, base::StoredTime(to_usec));
  text += "之间的SSH登录可能缺失";
  output_->Write({.kind = LineKind::kWarning,
                  .text = text,
                  .missed = journal::TimeSpan{from_usec, to_usec},
                  .warning = "ENTRIES_DELETED"});
}

void Reporter::BadKnownRule(std::string_view where, std::string_view what) {
  std::string text = "已知来源文件中的行无效, 已忽略: ";
  text += where;
  text += ": ";
  text += what;
  output_->Write({.kind = LineKind::kConfigWarning, .text = text});
}

void Reporter::MoreBadKnownRules(std::string_view file, size_t count) {
  std::string text = "已知来源文件中还有" + std::to_string(count) + "行无效, 已忽略: ";
  text += file;
  output_->Write({.kind = LineKind::kConfigWarning, .text = text});
}

void Reporter::KnownSourcesChanged(std::string_view file, size_t count) {
  std::string text = "已知来源文件在读取时被改动, 沿用原有的" + std::to_string(count) + "条规则: ";
  text += file;
  output_->Write({.kind = LineKind::kConfigWarning, .text = text});
}

void Reporter::WaitingForDirectory(std::string_view directory) {
  std::string text = "日志目录尚不存在, 等待其出现: ";
  text += directory;
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::HostPastLearned(std::string_view host, uint64_t count, uint64_t roots,
                               uint64_t from_usec, uint64_t to_usec) {
  std::string text = "主机";
  text += host;
  text += "加入前的";
  text += std::to_string(count);
  text += "次SSH登录(其中root登录";
  text += std::to_string(roots);
  text += "次, ";
  base::AppendCardTime(&text, base::StoredTime(from_usec));
  text += "至";
  base::AppendCardTime(&text, base::StoredTime(to_usec));
  text += ")已学习, 不告警";
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::KnownSourcesRead(std::string_view file, size_t count) {
  std::string text = "已知来源: ";
  text += file;
  text += ", ";
  text += std::to_string(count);
  text += "条规则";
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::KnownSourcesKept(size_t kept, std::string_view cause, size_t bad) {
  std::string text = "已知来源文件有误, 未重新加载, 沿用原有的" + std::to_string(kept) + "条规则: ";
  text += cause;
  // The cause already names the first bad line, so the total is added from 2 up: 3 bad lines give
  // " (共3行无效)".
  if (bad > 1) text += " (共" + std::to_string(bad) + "行无效)";
  output_->Write({.kind = LineKind::kConfigWarning, .text = text});
}

void Reporter::SourcesLearned(size_t count) {
  const std::string text = "首次启动: 从日志中已有的SSH登录学习了" + std::to_string(count) +
                           "个(用户, 来源网络)组合, 不告警";
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::SeenLinesDropped(size_t count, size_t first_line, size_t kept) {
  const std::string text = "已见来源文件中的行无效, 已丢弃: " + std::to_string(count) +
                           "行, 首个在第" + std::to_string(first_line) + "行, 保留" +
                           std::to_string(kept) + "个(用户, 来源网络)组合";
  output_->Write({.kind = LineKind::kFollowerError, .text = text});
}

void Reporter::SettingsLoaded(const config::SSHMonitor& settings) {
  // The text ends in a line feed of its own, which JournalRecord takes off again for the journal.
  const std::string text = "加载SSH监控配置: " + config::TextForm(settings) + "\n";
  output_->Write({.kind = LineKind::kInfo, .text = text});
}

void Reporter::LoginCard(const SSHLoginEvent& event) {
  // Only the follower writes cards; its lines keep their storage from card to card.
  thread_local std::array<std::string, 10> lines;
  // assign and append reuse the string's storage, so once the lines have grown a further card
  // seldom allocates.
  const auto set = [](std::string* line, std::string_view label, std::string_view value) {
    line->assign(label);
    line->append(value);
    line->push_back('\n');
  };
  set(&lines[0], "════════ SSH登录事件 ════════", "");
  // Filled by hand rather than with `set`, since AppendCardTime writes to the end of a string
  // instead of returning a value.
  lines[1].assign("时间: ");
  base::AppendCardTime(&lines[1], event.Timestamp);
  lines[1].push_back('\n');
  set(&lines[2], "主机: ", event.Hostname);
  set(&lines[3], "用户: ", event.Username);
  set(&lines[4], "方式: ", event.Method);
  set(&lines[5], "来源IP: ", event.SourceIP);
  set(&lines[6], "端口: ", event.Port);
  lines[7].assign("服务: ");
  lines[7] += event.Service;
  lines[7] += " (PID: ";
  lines[7] += event.PID;
  lines[7] += ")\n";
  set(&lines[8], "消息: ", event.Message);
  set(&lines[9], "════════════════════════════════", "");
  // The card is a view of the thread's own lines, which the next card on this thread overwrites;
  // an output that wants them longer must copy them.
  output_->Write({.kind = LineKind::kLoginCard, .card = lines, .event = &event});
}

void Reporter::LoginSummary(const SSHLoginEvent& event) {
  const std::string text = "SSH登录事件: 用户=" + event.Username + ", 来源IP=" + event.SourceIP +
                           ", 方式=" + event.Method;
  output_->Write({.kind = LineKind::kLoginSummary, .text = text, .event = &event});
}

void Reporter::AlertLine(const Alert& alert) {
  const AlertTexts texts = TextsOf(alert);
  std::string text = "[告警] 类型: ";
  text += texts.Type;
  text += " | 级别: ";
  text += texts.Level;
  text += " | 时间: ";
  base::AppendRFC3339(&text, alert.Timestamp);
  text += " | 消息: ";
  text += texts.Message;
  text += " | 数据: ";
  AppendTextForm(&text, alert.Data);
  text += '\n';
  // Event and alert are borrowed from `alert`, which the caller keeps alive for the call; Data may
  // be null, and then the line has no event.
  output_->Write(
      {.kind = LineKind::kAlert, .text = text, .event = alert.Data.get(), .alert = &alert});
  // The root line is a second Write, so another thread's line can come between the two. It carries
  // the same event and alert, which gives it the alert's priority in the journal.
  if (RowOf(alert.Kind).root_line_follows) {
    output_->Write({.kind = LineKind::kRootLine,
                    .text = "ROOT用户登入",
                    .event = alert.Data.get(),
                    .alert = &alert});
  }
}

void Reporter::Fatal(FatalFailure failure, std::string_view cause) {
  // The context is chosen by enum value, as in the other tables, and the local text stays valid
  // because WriteFatal does not return.
  const std::string text = WithCause(kFatalContexts[static_cast<size_t>(failure)], cause);
  WriteFatal(output_, text);
}

void Reporter::TaskCannotStart(std::string_view task, std::string_view cause) {
  const std::string text = WithCause("启动" + std::string(task) + "失败", cause);
  WriteFatal(output_, text);
}

void Reporter::TaskEnded(std::string_view task, std::string_view what) {
  const std::string text = WithCause(std::string(task) + "异常终止", what);
  WriteFatal(output_, text);
}

AlertTexts TextsOf(const Alert& alert) {
  const AlertKindRow& row = RowOf(alert.Kind);
  AlertTexts texts{.Type = row.type, .Level = row.level, .Message = {}};
  // One pass over the row's text: a value is put in as it is, never read again.
  const std::string_view message = row.message;
  for (size_t at = 0; at < message.size();) {
    const size_t open = message.find('{', at);
    // Without an opening brace `close` becomes npos too, so one test below covers both a text with
    // no more names and a brace left open; the rest is then copied as it stands.
    const size_t close = open == std::string_view::npos ? open : message.find('}', open);
    if (close == std::string_view::npos) {
      texts.Message.append(message.substr(at));
      break;
    }
    texts.Message.append(message.substr(at, open - at));
    // For "from {SourceIP}!" open is 5 and close is 14, so the name is the 8 characters from 6;
    // the next round starts at 15 and appends "!".
    texts.Message.append(AlertValue(alert, message.substr(open + 1, close - open - 1)));
    at = close + 1;
  }
  return texts;
}

std::vector<LineField> FieldsOf(const Line& line) {
  std::vector<LineField> fields;
  if (AboutLogin(line) && line.event != nullptr) {
    const SSHLoginEvent& e = *line.event;
    Add(&fields, "USER", e.Username);
    Add(&fields, "METHOD", e.Method);
    Add(&fields, "SOURCE_IP", e.SourceIP);
    Add(&fields, "SOURCE_PORT", e.Port);
    Add(&fields, "SSH_IDENTIFIER", e.Service);
    Add(&fields, "SSH_PID", e.PID);
    Add(&fields, "SSH_HOSTNAME", e.Hostname);
    Add(&fields, "SSH_CURSOR", e.Cursor);
    // The rules' fields keep the names they came with, so how many there are varies from login to
    // login.
    for (const RuleField& field : e.RuleFields) Add(&fields, field.name, field.value);
    Add(&fields, "SENDING_HOST", e.SendingHost);
  }
  // The root line is named here because AboutLogin excludes it. An alert that is not about a login
  // takes the branch below and gives its own time, even if it has an event.
  if (line.event != nullptr && (AboutLogin(line) || line.kind == LineKind::kRootLine)) {
    Add(&fields, "EVENT_USEC", UsecText(line.event->Timestamp));
  } else if (line.alert != nullptr) {
    Add(&fields, "EVENT_USEC", UsecText(line.alert->Timestamp));
  }
  if (line.kind == LineKind::kAlert && line.alert != nullptr) {
    const AlertKindRow& row = RowOf(line.alert->Kind);
    Add(&fields, "ALERT_TYPE", std::string(row.type));
    Add(&fields, "ALERT_LEVEL", std::string(row.level));
    if (line.alert->Kind == AlertKind::kLogSuppressed) {
      Add(&fields, "DROPPED_UNIT", line.alert->DroppedUnit);
      // An unknown count becomes empty and is left out by Add, whereas the message text shows "?"
      // for it.
      Add(&fields, "DROPPED_COUNT", line.alert->DroppedCount.value_or(""));
      Add(&fields, "SENDING_HOST", line.alert->DroppedHost);
    }
  }
  if (line.missed) {
    // A zero is kept, since its text "0" is not empty; whether the span is given depends on
    // `missed` alone.
    Add(&fields, "MISSED_FROM_USEC", std::to_string(line.missed->from_usec));
    Add(&fields, "MISSED_TO_USEC", std::to_string(line.missed->to_usec));
  }
  if (line.saved_usec) Add(&fields, "SAVED_USEC", std::to_string(*line.saved_usec));
  // Needs no condition: lines that are not such a warning have an empty value here, which Add
  // leaves out.
  Add(&fields, "WARNING", std::string(line.warning));
  return fields;
}

}  // namespace tarnwick::monitor
