#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/journal/reader.h"
#include "internal/monitor/types.h"

namespace tarnwick::monitor {

// Pauses between polls of a quiet journal, and after a failed step.
inline constexpr std::chrono::milliseconds kQuietPause{100};
inline constexpr std::chrono::milliseconds kErrorPause{1000};

// In kJournalMatches, the start of another branch of matches, ORed with the
// branches before it (sd_journal_add_disjunction).
inline constexpr char kJournalOr[] = "+";

// The matches that narrow the journal, in the order they are added; every
// opening of the journal adds all of them. The first branch is the SSH
// server's own syslog entries: the server logs accepted logins from its
// privileged process, so requiring _UID=0 (which journald takes from the
// kernel) keeps other local users from forging them. Newer servers log as
// sshd-session. The second is journald's notice that it dropped a service's
// messages over its rate limit; _TRANSPORT=driver and _UID=0 are set by
// journald itself, so no client can forge one either. libsystemd tests the
// fields of a branch from the last added to the first and gives up at the
// first that fails, so the notice's MESSAGE_ID, which nearly no entry has,
// comes last: every other entry then costs the branch one lookup.
inline constexpr const char* kJournalMatches[] = {
    "_TRANSPORT=syslog",
    "SYSLOG_IDENTIFIER=sshd",
    "SYSLOG_IDENTIFIER=sshd-session",
    "_UID=0",
    kJournalOr,
    "_UID=0",
    "_TRANSPORT=driver",
    "MESSAGE_ID=a596d6fe7bfa4994828e72309e95d61e",  // kSuppressedMessageId
};

// Every outside effect of the monitor: the journal, the pauses, the console,
// the log and the clock. NewSSHMonitor gives each seam left empty its default;
// tests pass their own and read what the monitor did from them directly.
struct MonitorSeams {
  // Opens the journal. A success sets `*out` to the new reader; one that does
  // not counts as a failed open. Default: the local system journal through
  // the process's libsystemd.
  std::function<base::Status(std::unique_ptr<journal::Reader>*)> open_journal;
  // Pauses the follower thread. Default: sleep.
  std::function<void(std::chrono::milliseconds)> pause;
  // Writes one line of a console card, its line feed included, at once and
  // whole. Default: one write(2) to standard output.
  std::function<void(std::string_view)> write_card_line;
  // Takes the monitor's log lines; it must outlive the monitor. Default: the
  // standard logger.
  base::Logger* logger = nullptr;
  // Reads the current time. Default: the real clock (base::Now).
  std::function<base::TimePoint()> now;
};

class SSHMonitor;

// A monitor over `cfg` and `alertChan` with no journal open yet. Both must
// outlive it. Empty seams take their defaults. The only way to build one, so
// that no monitor ever runs with a seam missing.
std::unique_ptr<SSHMonitor> NewSSHMonitor(const config::SSHMonitor* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams = {});

// Follows the journal for accepted SSH logins, shows each as a console card,
// logs a summary line, and queues an alert for root logins.
// When journald says it dropped lines of the SSH server, it queues an alert
// that logins may be missing.
//
// Start runs in its own thread (the follower) and returns only after Stop;
// Stop may be called from another thread at any time, once. Everything from
// the journal to the alert queue happens on the follower thread, one entry at
// a time.
class SSHMonitor {
 public:
  using Settings = tarnwick::config::SSHMonitor;

  SSHMonitor(const SSHMonitor&) = delete;
  SSHMonitor& operator=(const SSHMonitor&) = delete;

  // Logs "启动SSH监控...", opens, narrows and positions the journal, then
  // follows it until Stop. Returns the first start failure, else OK.
  base::Status Start();

  // Logs "停止SSH监控..." and fires the stop signal; never waits. The follower
  // closes the journal itself once its loop has ended. Always OK.
  base::Status Stop();

  // For tests only: the steps of the follower, public so that tests can drive
  // them one at a time. Nothing outside the monitor calls them, and they run on
  // the follower thread only.

  base::Status startJournalMonitor();
  void monitorJournal();

  // Recognition: hands an accepted login found in `field` to handleSSHEvent,
  // and the message of journald's notice about dropped lines of the SSH server
  // to handleLogSuppressed.
  void processLogEntry(const journal::EntryFields& field);
  // The login event for `message` (the entry's MESSAGE), or null.
  std::shared_ptr<const SSHLoginEvent> parseSSHEvent(const journal::EntryFields& field,
                                                     std::string_view message);

  // Card, root-login alert (waits for room on a full queue), summary line.
  void handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event);
  void displayEventOnShell(const SSHLoginEvent& event);

  // Queues the alert that journald dropped lines of the SSH server (waits for
  // room on a full queue); no card, no summary line.
  void handleLogSuppressed(std::string message);

 private:
  friend std::unique_ptr<SSHMonitor> NewSSHMonitor(const Settings*, AlertQueue*, MonitorSeams);
  using Journal = std::unique_ptr<journal::Reader>;

  // `seams` are all set.
  SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams);

  // Opens the journal into `*out` and narrows it to the SSH server's entries;
  // the start sequence and every reopen take this one way. On a failed match
  // `*out` keeps the opened journal.
  base::Status openJournal(Journal* out);
  // Replaces the journal with one opened anew, positioned right after the
  // entry handled last, and hands on an entry that the positioning read.
  // On failure logs it, keeps the old journal and pauses.
  void reopenJournal();
  // Positions `reader` after the entry handled last, or at the first open's
  // time before any was handled. Sets `*pending` when it stands on a new
  // entry, read into entry_ and not handed on yet.
  base::Status seekPastHandled(journal::Reader& reader, bool* pending);

  const Settings* const config;
  AlertQueue* const alertChan;
  std::atomic<bool> stopChan{false};
  // The journal reader; named so as not to hide the namespace journal. Set by
  // the start sequence; follower thread only.
  Journal journalReader;

  const MonitorSeams seams_;
  journal::Entry entry_;                 // reused for every entry read; the last one handled
  uint64_t opened_usec_ = 0;             // real time of the first open
  uint64_t sigbus_faults_at_start_ = 0;  // the process's absorbed faults before the first open
  bool fault_logged_ = false;            // a truncated journal file has been reported
};

}  // namespace tarnwick::monitor
