/*
 * Turns a log line into a list of NAME=value strings and hands it to a send function, with a
 * second output as fallback. Write and WriteFatal both take the mutex and ask Sent, which builds
 * the record and reports whether it went out; on false the same line goes to the stream. The
 * priority and message id come from the line's kind, and for alerts from the table of alert kinds.
 */
#include "internal/monitor/output/journal_output.h"

#include <unistd.h>

namespace tarnwick::monitor {
namespace {

struct Kind {
  char priority;        // syslog priority: '1' alert ... '6' info
  std::string_view id;  // empty: none
};

// The priority of an alert's line (and of the root line after it), from the
// table of alert kinds: lower when a rule names the login as known.
char AlertPriority(const Line& line) {
  // Alert and root lines must carry an alert, since the pointer is followed unchecked; a missing
  // event just counts as not known.
  const AlertKindRow& row = RowOf(line.alert->Kind);
  const bool known = line.event != nullptr && line.event->Known;
  return known ? row.priority_when_known : row.priority;
}

Kind KindOf(const Line& line) {
  switch (line.kind) {
    case LineKind::kLoginCard:
      return {'5', kLoginCardId};
    case LineKind::kLoginSummary:
      return {'5', kLoginSummaryId};
    case LineKind::kAlert:
      return {AlertPriority(line), RowOf(line.alert->Kind).message_id};
    case LineKind::kRootLine:
      // No id, so that the alert's id counts one per login.
      return {AlertPriority(line), {}};
    case LineKind::kFatal:
      return {'3', kFatalId};
    case LineKind::kWarning:
      return {'4', kMissedLoginsId};
    case LineKind::kFollowerError:
    case LineKind::kConfigWarning:
      return {'4', {}};
    case LineKind::kInfo:
      break;
  }
  return {'6', {}};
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
  // Removes one line feed at most, so a card keeps the breaks between its lines and loses the last
  // one.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  record.push_back("MESSAGE=" + message);
  record.emplace_back("SYSLOG_IDENTIFIER=tarnwick");
  const Kind kind = KindOf(line);
  record.push_back(std::string("PRIORITY=") + kind.priority);
  if (!kind.id.empty()) record.push_back("MESSAGE_ID=" + std::string(kind.id));
  for (const LineField& field : FieldsOf(line)) {
    std::string text = "TARNWICK_";
    text += field.name;
    text += '=';
    text += field.value;
    record.push_back(std::move(text));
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
  // These views point into `record`, which therefore has to stay alive and unchanged until send_
  // returns.
  const std::vector<std::string_view> fields(record.begin(), record.end());
  const base::Status sent = send_(fields);
  if (sent.ok()) return true;
  if (!failure_said_) {
    failure_said_ = true;
    // Goes straight to the stream: the caller holds mu_, so reporting through this object's own
    // Write would lock it twice.
    Reporter(stream_).Failed(Failure::kSendToJournal, sent.message());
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
  // Reached when the record was sent; _exit runs no atexit handlers or static destructors, and mu_
  // stays locked until the process is gone.
  _exit(1);
}

}  // namespace tarnwick::monitor
