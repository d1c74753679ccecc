#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/pacing.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/monitor/event/types.h"
#include "internal/monitor/follow/fleet.h"
#include "internal/monitor/follow/follower.h"
#include "internal/monitor/follow/progress.h"
#include "internal/monitor/recognition/recognition.h"
#include "internal/monitor/rules/known_sources.h"
#include "internal/monitor/rules/seen_sources.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::monitor {

class Reporter;

// Every outside effect of the monitor: the journal, the pacing, what it
// reports, the clock, the saved position and the service manager. The
// caller chooses each (the daemon in main, tests their own fakes); nothing
// falls back to a process default.
struct MonitorSeams {
  // Opens the journal. A success sets `*out` to the new reader; one that does
  // not counts as a failed open.
  Follower::OpenJournal open_journal;
  // The follower's clock and pauses.
  base::Pacing* pacing = nullptr;
  // Takes the monitor's cards and lines.
  Reporter* reporter = nullptr;
  // Reads the current time, for events and alerts.
  std::function<base::TimePoint()> now;
  // Keeps the position across runs; null: no store.
  PositionStore* store = nullptr;
  // Tells the service manager of readiness and keeps its watchdog fed;
  // null: no service manager.
  const base::ServiceNotifier* notifier = nullptr;
  // The operator's known sources, read for each login (a reload may replace
  // them meanwhile); null: none.
  const KnownSourcesSlot* known = nullptr;
  // The (user, source network) pairs seen, kept beside the position; null:
  // none are kept and no login is new. Never without `store`.
  SeenSources* seen = nullptr;

  // On a collector, in place of `open_journal`, `store` and `seen`: a
  // directory of many hosts' journal files, each host followed on its own.
  struct Hosts {
    // Opens the directory and its watch; unset: no collector, the journal
    // of `open_journal` is followed.
    std::function<base::Status(std::unique_ptr<journal::HostDirectory>*)> open_directory;
    // Opens a reader of one host's files.
    Fleet::OpenFiles open_files;
    // Keeps each host's position across runs; null: none are kept.
    HostStores* stores = nullptr;
  };
  Hosts hosts = {};
};

class SSHMonitor;

// How long the follower waits for a root login's alert to be written before
// it keeps its place past the login and goes on (the place then follows once
// the alert is written). A slow output holds the follower as long for its
// own lines.
inline constexpr std::chrono::seconds kAlertWriteWait{1};

// A monitor over `cfg` and `alertChan` with no journal open yet. Both must
// outlive it, as must what `seams` point to; every seam but the store and
// the notifier must be set.
std::unique_ptr<SSHMonitor> NewSSHMonitor(const config::SSHMonitor* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams);

// Follows the journal for accepted SSH logins, shows each as a console card,
// logs a summary line, and queues an alert for root logins. When journald says
// it dropped lines of the SSH server, it queues an alert that logins may be
// missing.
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

  // Reports "启动SSH监控...", opens, narrows and positions the journal, then
  // follows it until Stop. Returns the first start failure, else OK.
  base::Status Start();

  // Reports "停止SSH监控..." and fires the stop signal; never waits. The
  // follower reads on what is already there, then closes the journal itself
  // once its loop has ended. Always OK.
  base::Status Stop();

  // Waits until Start has returned or until `deadline`; true in the first case.
  bool WaitStopped(std::chrono::steady_clock::time_point deadline);

  // Handles one entry of the journal: an accepted login becomes a card, an
  // alert for root and a summary line; journald's notice of dropped server
  // lines becomes an alert; anything else, nothing. The follower's handler,
  // on the follower thread; an alert waits for room on a full queue.
  void processLogEntry(const journal::EntryFields& field);

 private:
  friend std::unique_ptr<SSHMonitor> NewSSHMonitor(const Settings*, AlertQueue*, MonitorSeams);

  // `seams` are all set.
  SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams);

  base::Status startJournalMonitor();
  // A first start, with no sources seen yet: learns those of every login
  // still in the journal, alerting none, keeps them and says how many.
  void learnSources();
  void monitorJournal();
  // Follows a collector's hosts, each on its own (seams_.hosts).
  base::Status followHosts(uint64_t now_usec);
  // processLogEntry for `entry`; `stored`: it was stored before this run
  // opened the journal; `host`: on a collector, the host that sent it.
  Handled handleEntry(const journal::Entry& entry, bool stored, const std::string& host = {});
  // A progress over `store` that keeps what the alert handler has written.
  std::unique_ptr<Progress> makeProgress(PositionStore* store);
  // The login event of `login` from `entry`, stamped with the entry's own
  // time when it was stored before this run, else with the current time,
  // with the known-sources rule that makes it known and its source network.
  std::shared_ptr<SSHLoginEvent> parseSSHEvent(const AcceptedLogin& login,
                                               const journal::Entry& entry, bool stored,
                                               const std::string& host);
  // Card, root-login alert or, for a source never seen, the new-source
  // alert (waits for room on a full queue), summary line.
  // A login stored before this run is alerted at the time it happened.
  // Returns the alert's queue number, 0 when none.
  uint64_t handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event, bool stored);
  void displayEventOnShell(const SSHLoginEvent& event);
  // Queues the alert that journald dropped lines of the SSH server; returns
  // its queue number.
  uint64_t handleLogSuppressed(const DroppedLines& dropped, const std::string& host);

  const Settings* const config;
  AlertQueue* const alertChan;
  std::atomic<bool> stopChan{false};
  const MonitorSeams seams_;
  const std::unique_ptr<Progress> progress_;  // follower thread only
  Follower follower_;                         // the journal: follower thread only

  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by stopped_mu_; Start has returned
};

}  // namespace tarnwick::monitor
