#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/pacing.h"
#include "internal/base/service_notify.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/journal/entry_fields.h"
#include "internal/journal/reader.h"
#include "internal/monitor/event/types.h"
#include "internal/monitor/follow/follower.h"
#include "internal/monitor/follow/loop.h"
#include "internal/monitor/follow/source.h"
#include "internal/monitor/recognition/recognition.h"
#include "internal/monitor/rules/rule.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::monitor {

class Progress;
class Reporter;

// Every outside effect of the monitor: the journal's hosts, the pacing, what
// it reports, the clock, the service manager, and the rules that decide
// about each login. The caller chooses each (the daemon in main, tests their
// own fakes); nothing falls back to a process default.
struct MonitorSeams {
  // The hosts whose journals are followed, and where their places are kept.
  Source* source = nullptr;
  // The loop's clock and pauses.
  base::Pacing* pacing = nullptr;
  // Takes the monitor's cards and lines.
  Reporter* reporter = nullptr;
  // Reads the current time, for events and alerts.
  std::function<base::TimePoint()> now;
  // Tells the service manager of readiness and keeps its watchdog fed;
  // null: no service manager.
  const base::ServiceNotifier* notifier = nullptr;
  // Decide about each accepted login, in this order; none: no alert at all.
  std::vector<LoginRule*> rules;
};

class SSHMonitor;

// How long the follower waits for a root login's alert to be written before
// it keeps its place past the login and goes on (the place then follows once
// the alert is written). A slow output holds the follower as long for its
// own lines.
inline constexpr std::chrono::seconds kAlertWriteWait{1};

// A monitor over `cfg` and `alertChan` with no journal open yet. Both must
// outlive it, as must what `seams` point to; every seam but the notifier
// must be set.
std::unique_ptr<SSHMonitor> NewSSHMonitor(const config::SSHMonitor* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams);

// Follows the journal for accepted SSH logins, shows each as a console card,
// logs a summary line, and queues the alert its rules raise (root logins, as
// the daemon ships). When journald says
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
  // Before following, for the rules that learn from the past: hands them
  // every login that the hosts' journals hold, alerting none, and tells
  // how far it read each host's (the loop follows on from there). Nothing
  // when no rule learns, or the stop came first.
  Loop::PastRead learnFromThePast();
  // Before following, for the rules that recall the recent past (Recalls):
  // hands them what each host logged from that long before `now_usec` (and
  // a host's clock slack) up to the place the loop goes on from, failures
  // to Failed and logins to Learn. The journal is the store: a kill loses
  // nothing of it, and nothing is kept that could be damaged.
  void recallTheWindow(uint64_t now_usec);
  // Reads `host`'s journal as its past for `rules` (tellThePast), from its
  // first entry at `from_usec` on (0: its head) to its end, or to the entry
  // at `until` included; `*read_to`: the place of the last entry read.
  // False when that journal could not be opened (or sought).
  bool readThePast(const Source::Host& host, uint64_t from_usec,
                   const std::optional<Position>& until, const std::vector<LoginRule*>& rules,
                   std::optional<Position>* read_to);
  // Tells `rules` of `entry`, of `host`'s past: a failure to Failed, a login
  // to Learn; nothing shown, nothing alerted.
  Loop::Learned tellThePast(const journal::Entry& entry, const std::string& host,
                            const std::vector<LoginRule*>& rules);
  void monitorJournal();
  // processLogEntry for `entry`; `stored`: it was stored before this run
  // opened the journal; `host`: on a collector, the host that sent it.
  Handled handleEntry(const journal::Entry& entry, bool stored, const std::string& host);
  // Tells `rules` of the failure `failed` from `entry`, stamped as
  // parseSSHEvent stamps a login.
  void tellFailure(const FailedAttempt& failed, const journal::Entry& entry, bool stored,
                   const std::string& host, const std::vector<LoginRule*>& rules);
  // A progress over `store` that keeps what the alert handler has written.
  std::unique_ptr<Progress> makeProgress(PositionStore* store);
  // The login event of `login` from `entry`, stamped with the entry's own
  // time when it was stored before this run, else with the current time.
  std::shared_ptr<SSHLoginEvent> parseSSHEvent(const AcceptedLogin& login,
                                               const journal::Entry& entry, bool stored,
                                               const std::string& host);
  // Card, the alert the rules raised (waits for room on a full queue),
  // summary line. A login stored before this run is alerted at the time it
  // happened. Returns the alert's queue number, 0 when none.
  uint64_t handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event, const Verdict& verdict,
                          bool stored);
  void displayEventOnShell(const SSHLoginEvent& event);
  // Queues the alert that journald dropped lines of the SSH server; returns
  // its queue number.
  uint64_t handleLogSuppressed(const DroppedLines& dropped, const std::string& host);

  const Settings* const config;
  AlertQueue* const alertChan;
  std::atomic<bool> stopChan{false};
  const MonitorSeams seams_;
  Loop loop_;  // the journal's hosts: follower thread only

  std::mutex stopped_mu_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;  // guarded by stopped_mu_; Start has returned
};

}  // namespace tarnwick::monitor
