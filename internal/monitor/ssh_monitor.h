#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/base/bounded_queue.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/journal/reader.h"
#include "internal/monitor/types.h"

namespace tarnwick::monitor {

inline constexpr size_t kAlertQueueCapacity = 100;
using AlertQueue = base::BoundedQueue<Alert>;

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

// What the monitor needs from its surroundings; tests replace them.
struct MonitorSeams {
  // Opens the journal. Default: the local journal through the process's libsystemd.
  std::function<base::Status(std::unique_ptr<journal::Reader>*)> open_journal;
  // Pauses the follower thread. Default: sleep.
  std::function<void(std::chrono::milliseconds)> pause;
};

// Follows the journal for accepted SSH logins, shows each as a console card on
// standard output, logs a summary line, and queues an alert for root logins.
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

  SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams);
  SSHMonitor(const SSHMonitor&) = delete;
  SSHMonitor& operator=(const SSHMonitor&) = delete;

  // Logs "启动SSH监控...", opens, narrows and positions the journal, then
  // follows it until Stop. Returns the first start failure, else OK.
  base::Status Start();

  // Logs "停止SSH监控..." and fires the stop signal; never waits. The follower
  // closes the journal itself once its loop has ended. Always OK.
  base::Status Stop();

  // The steps below run on the follower thread only; they are public so that
  // tests can drive them directly.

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
  using Journal = std::unique_ptr<tarnwick::journal::Reader>;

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
  base::Status seekPastHandled(tarnwick::journal::Reader& reader, bool* pending);

  const Settings* const config;
  AlertQueue* const alertChan;
  std::atomic<bool> stopChan{false};
  Journal journal;  // set by the start sequence; follower thread only

  const MonitorSeams seams_;
  tarnwick::journal::Entry entry_;  // reused for every entry read; the last one handled
  uint64_t opened_usec_ = 0;        // real time of the first open
  bool fault_logged_ = false;       // a truncated journal file has been reported
};

// A monitor over `cfg` and `alertChan` with no journal open yet. Both must
// outlive it. Empty seams take their defaults.
std::unique_ptr<SSHMonitor> NewSSHMonitor(const SSHMonitor::Settings* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams = {});

}  // namespace tarnwick::monitor
