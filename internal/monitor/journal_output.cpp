/*
 * Turns a log line into journald fields and delivers it, or falls back to the stream. Write and
 * WriteFatal take the mutex and ask Sent, which picks the switch for cards or for other lines, has
 * JournalRecord build the fields and passes them to send_. When Sent returns false, the caller
 * writes the same line to stream_.
 */
#include "internal/monitor/journal_output.h"

#include <unistd.h>

namespace tarnwick::monitor {
namespace {

struct Kind {
  char priority;        // syslog priority: '1' alert ... '6' info
  std::string_view id;  // empty: none
};

// An alert whose details are null still gets the root-login id: only a non-null alert of kind
// kLogSuppressed takes the other one.
Kind KindOf(const Line& line) {
  switch (line.kind) {
    case LineKind::kLoginCard:
      return {'5', kLoginCardId};
    case LineKind::kLoginSummary:
      return {'5', kLoginSummaryId};
    case LineKind::kAlert:
      if (line.alert != nullptr && line.alert->Kind == AlertKind::kLogSuppressed) {
        return {'1', kLogSuppressedAlertId};
      }
      return {'1', kRootLoginAlertId};
    case LineKind::kRootLine:
      return {'1', {}};
    case LineKind::kFatal:
      return {'3', kFatalId};
    case LineKind::kWarning:
      return {'4', kMissedLoginsId};
    case LineKind::kFollowerError:
      return {'4', {}};
    case LineKind::kInfo:
      break;
  }
  return {'6', {}};
}

// Skips an empty value, so callers need not test optional ones. MESSAGE does not pass through here
// and is present even when empty.
void Add(std::vector<std::string>* record, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  std::string field(name);
  field += '=';
  field += value;
  record->push_back(std::move(field));
}

}  // namespace

std::vector<std::string> JournalRecord(const Line& line) {
  std::vector<std::string> record;
  std::string message;
  if (line.kind == LineKind::kLoginCard) {
    for (const std::string& card_line : line.card) message += card_line;
  } else {
    message = line.text;
  }
  // Drops one final line feed only: card lines "a\n" and "b\n" give "a\nb".
  if (!message.empty() && message.back() == '\n') message.pop_back();
  record.push_back("MESSAGE=" + message);
  record.emplace_back("SYSLOG_IDENTIFIER=tarnwick");
  const Kind kind = KindOf(line);
  record.push_back(std::string("PRIORITY=") + kind.priority);
  Add(&record, "MESSAGE_ID", kind.id);
  // An alert about suppressed lines, or one without details, gets no login fields even when
  // line.event is set.
  const bool about_login = line.kind == LineKind::kLoginCard ||
                           line.kind == LineKind::kLoginSummary ||
                           (line.kind == LineKind::kAlert && line.alert != nullptr &&
                            line.alert->Kind == AlertKind::kRootLogin);
  if (about_login && line.event != nullptr) {
    const SSHLoginEvent& e = *line.event;
    Add(&record, "TARNWICK_USER", e.Username);
    Add(&record, "TARNWICK_METHOD", e.Method);
    Add(&record, "TARNWICK_SOURCE_IP", e.SourceIP);
    Add(&record, "TARNWICK_SOURCE_PORT", e.Port);
    Add(&record, "TARNWICK_SSH_IDENTIFIER", e.Service);
    Add(&record, "TARNWICK_SSH_PID", e.PID);
    Add(&record, "TARNWICK_SSH_HOSTNAME", e.Hostname);
    Add(&record, "TARNWICK_SSH_CURSOR", e.Cursor);
  }
  if (line.kind == LineKind::kAlert && line.alert != nullptr) {
    Add(&record, "TARNWICK_ALERT_TYPE", line.alert->Type);
    Add(&record, "TARNWICK_ALERT_LEVEL", line.alert->Level);
    if (line.alert->Kind == AlertKind::kLogSuppressed) {
      Add(&record, "TARNWICK_DROPPED_UNIT", line.alert->DroppedUnit);
      Add(&record, "TARNWICK_DROPPED_COUNT", line.alert->DroppedCount);
    }
  }
  return record;
}

JournalOutput::JournalOutput(Send send, Output* stream, bool lines_native, bool cards_native)
    : send_(std::move(send)),
      stream_(stream),
      lines_native_(lines_native),
      cards_native_(cards_native) {}

bool JournalOutput::Sent(const Line& line) {
  const bool native = line.kind == LineKind::kLoginCard ? cards_native_ : lines_native_;
  if (!native) return false;
  const std::vector<std::string> record = JournalRecord(line);
  // The views point into record, which must stay unchanged until send_ returns.
  const std::vector<std::string_view> fields(record.begin(), record.end());
  const base::Status sent = send_(fields);
  if (sent.ok()) return true;
  // The flag is never cleared, so later failures add no second notice, though their lines still go
  // to the stream. The notice comes out ahead of the line that failed.
  if (!failure_said_) {
    failure_said_ = true;
    const std::string text = "向journald发送日志失败, 改为写入输出流: " + sent.message();
    stream_->Write({.kind = LineKind::kFollowerError, .text = text});
  }
  return false;
}

void JournalOutput::Write(const Line& line) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Sent(line)) stream_->Write(line);
}

void JournalOutput::WriteFatal(const Line& line) {
  mu_.lock();  // never released: nothing may follow the fatal line
  if (!Sent(line)) stream_->WriteFatal(line);
  // _exit runs no atexit handlers or static destructors, so none of them can log here and block on
  // the mutex still held.
  _exit(1);
}

}  // namespace tarnwick::monitor
