#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::journal {

class Library;
struct SdJournalApi;

// Whether descriptor `fd` is the stream to journald that $JOURNAL_STREAM
// names ("<device>:<inode>", as systemd sets it for a service whose output
// goes to the journal): then a line written there would become a journal
// entry anyway, and is better sent as one natively (systemd.exec(5)).
bool IsJournalStream(int fd);

// journald's socket for the native protocol, where libsystemd sends.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// Sends entries to journald through its native protocol (libsystemd's
// sd_journal_sendv). Thread-safe.
class NativeLog {
 public:
  // Fails as loading `library` does. `socket` is where libsystemd sends.
  static base::Status Open(Library& library, std::unique_ptr<NativeLog>* out,
                           std::string_view socket = kJournalSocket);

  // Sends one entry made of `fields`, each "NAME=value" (any bytes in the
  // value). Fails with "failed to send to the journal: <error words>", also
  // when journald's socket is missing: libsystemd then drops the entry and
  // says it went, taking a missing socket for a system without a journal.
  base::Status Send(std::span<const std::string_view> fields) const;

 private:
  NativeLog(const SdJournalApi& api, std::string_view socket) : api_(api), socket_(socket) {}

  const SdJournalApi& api_;
  const std::string socket_;
};

}  // namespace tarnwick::journal
