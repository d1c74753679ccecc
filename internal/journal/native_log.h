#pragma once

#include <memory>
#include <span>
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

// Sends entries to journald through its native protocol (libsystemd's
// sd_journal_sendv). Thread-safe.
class NativeLog {
 public:
  // Fails as loading `library` does.
  static base::Status Open(Library& library, std::unique_ptr<NativeLog>* out);

  // Sends one entry made of `fields`, each "NAME=value" (any bytes in the
  // value). Fails with "failed to send to the journal: <error words>".
  base::Status Send(std::span<const std::string_view> fields) const;

 private:
  explicit NativeLog(const SdJournalApi& api) : api_(api) {}

  const SdJournalApi& api_;
};

}  // namespace tarnwick::journal
