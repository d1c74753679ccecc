#pragma once

#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

// Message ids of the daemon's journal records other than alerts' (those are
// in the table of alert kinds); the package's catalog explains each.
inline constexpr std::string_view kLoginCardId = "9a960725443a4ba4ac49a2f9ec93d17a";
inline constexpr std::string_view kLoginSummaryId = "ae209f45024c497fb38b87ffb3a35d52";
inline constexpr std::string_view kFatalId = "8a490232409246079f043eb1109207cf";
inline constexpr std::string_view kMissedLoginsId = "b1e4bfe8bf4b4f16857f1f94015c023c";

// The fields of the journal record for `line`: MESSAGE (the line without the
// logger's prefix and its final line feed; a card's lines joined by line
// feeds), SYSLOG_IDENTIFIER=tarnwick, PRIORITY and MESSAGE_ID by kind, and
// TARNWICK_<name> for each of the line's values (FieldsOf).
std::vector<std::string> JournalRecord(const Line& line);

// The journal form: each log line (when `lines_native`) and each card (when
// `cards_native`) is sent to journald as one record of its own (JournalRecord)
// through `send`; the others go to `stream`, the terminal form, as do those
// whose send fails, so that no line is lost; the first failure is said once,
// on the stream. `stream` must outlive the output.
class JournalOutput final : public Output {
 public:
  using Send = std::function<base::Status(std::span<const std::string_view>)>;

  JournalOutput(Send send, Output* stream, bool lines_native, bool cards_native);
  void Write(const Line& line) override;
  [[noreturn]] void WriteFatal(const Line& line) override;

 private:
  // Sends `line` natively; false when it must go to the stream instead.
  bool Sent(const Line& line);

  const Send send_;
  Output* const stream_;
  const bool lines_native_;
  const bool cards_native_;
  std::mutex mu_;              // held for each write, so a fatal line comes last
  bool failure_said_ = false;  // guarded by mu_
};

}  // namespace tarnwick::monitor
