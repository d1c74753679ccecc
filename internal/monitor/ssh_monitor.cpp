/*
 * Follows the journal for SSH logins and turns each entry into calls on the login rules, the
 * reporter and the alert queue. Start does the work on the calling thread: rules first learn or
 * recall from entries already in the journal, then the loop opens and hands over entries until
 * Stop sets the flag. New entries go through handleEntry, which can alert; past ones go through
 * tellThePast, which only informs the rules. Rules are asked in the order of seams_.rules, and a
 * login's Judge calls all come before its Raised calls.
 */
#include "internal/monitor/ssh_monitor.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "internal/journal/cursor.h"
#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

// Members are initialised in the order the class declares them, so seams_ has to be declared
// before loop_, which is built from its pointers. The callback holds `this`, so the monitor must
// stay at one address.
SSHMonitor::SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams)
    : config(cfg),
      alertChan(alert_queue),
      seams_(std::move(seams)),
      loop_(
          seams_.source, JournalMatches(), seams_.pacing, seams_.reporter,
          [this](PositionStore* store) { return makeProgress(store); }, seams_.notifier) {}

// Ties a saved position to the alerts: Progress can ask how many are written, wait for a given
// one, and let the rules save their own state against the same count. The queue must outlive the
// Progress, which holds a bare pointer to it.
std::unique_ptr<Progress> SSHMonitor::makeProgress(PositionStore* store) {
  AlertQueue* const alert_queue = alertChan;
  return std::make_unique<Progress>(
      store, seams_.pacing, seams_.reporter, [alert_queue] { return alert_queue->done_count(); },
      [alert_queue](uint64_t alert) {
        // A wait on the queue, bounded on the steady clock whatever
        // pacing the follower has.
        alert_queue->WaitDoneCount(alert, std::chrono::steady_clock::now() + kAlertWriteWait);
      },
      [this](uint64_t written, bool finishing) {
        // `written` is passed on unchanged, so that a rule can hold back what an unwritten alert
        // still has to tell.
        for (LoginRule* rule : seams_.rules) rule->Keep(written, finishing);
      });
}

std::unique_ptr<SSHMonitor> NewSSHMonitor(const SSHMonitor::Settings* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams) {
  return std::unique_ptr<SSHMonitor>(new SSHMonitor(cfg, alertChan, std::move(seams)));
}

// Returns only when following has ended or could not begin. Both ways set stopped_, so that a
// thread in WaitStopped is released after a failed start too.
base::Status SSHMonitor::Start() {
  seams_.reporter->Say(FixedLine::kMonitorStarting);
  base::Status started = startJournalMonitor();
  std::lock_guard<std::mutex> lock(stopped_mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
  return started;
}

// Returns at once when Start has already ended, since the predicate is tested before waiting.
// False means that the deadline passed first.
bool SSHMonitor::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(stopped_mu_);
  return stopped_cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

// Only asks for the stop and does not wait for it; WaitStopped tells when Start is through. The
// release store pairs with the acquire loads in the reading loops.
base::Status SSHMonitor::Stop() {
  seams_.reporter->Say(FixedLine::kMonitorStopping);
  stopChan.store(true, std::memory_order_release);
  return base::Status::OK();
}

// The order matters: the rules must know the past before the loop hands them new entries, and
// readiness is told only once the loop is open. The time is taken before the reading, which may be
// long, so recall and open count from the same moment.
base::Status SSHMonitor::startJournalMonitor() {
  const base::TimePoint now = seams_.now();
  const uint64_t now_usec =
      static_cast<uint64_t>(now.unix_seconds) * 1'000'000 + static_cast<uint64_t>(now.nanos / 1000);
  const Loop::PastRead learned = learnFromThePast();
  recallTheWindow(now_usec);
  if (base::Status s = loop_.Open(now_usec, learned); !s.ok()) return s;
  // Watching from here on: a service manager may let the start succeed.
  if (seams_.notifier != nullptr) seams_.notifier->Ready();
  monitorJournal();
  return base::Status::OK();
}

// Gives, by host key, the place up to which the past was read, so that the loop can go on from
// there. A host whose journal could not be read has no entry; one that held no entries has an
// empty position.
Loop::PastRead SSHMonitor::learnFromThePast() {
  Loop::PastRead learned;
  std::vector<LoginRule*> learning;
  for (LoginRule* rule : seams_.rules) {
    if (rule->LearnsFromThePast()) learning.push_back(rule);
  }
  if (learning.empty()) return learned;
  // A journal that cannot be opened fails the loop's own open next.
  if (seams_.source->Open().ok()) {
    for (const Source::Host& host : seams_.source->Hosts()) {
      std::optional<Position> read_to;
      if (readThePast(host, /*from_usec=*/0, /*until=*/std::nullopt, learning, &read_to)) {
        learned[host.key] = read_to;
      }
    }
  }
  // Called even when no journal could be opened, so a learning rule can rely on it to end its
  // learning.
  for (LoginRule* rule : learning) rule->Learned(alertChan->done_count());
  // Stopped half-way: what is left is the past, not news; the loop stands
  // at the tail then, as it would have.
  if (stopChan.load(std::memory_order_acquire)) learned.clear();
  return learned;
}

// One read serves all the recalling rules, as far back as the longest span. With spans of 10 and
// 30 minutes both rules are handed 30 minutes and more, so a rule must itself ignore what is too
// old for it.
void SSHMonitor::recallTheWindow(uint64_t now_usec) {
  std::chrono::microseconds window{};
  std::vector<LoginRule*> recalling;
  for (LoginRule* rule : seams_.rules) {
    const std::chrono::microseconds recalls = rule->Recalls();
    if (recalls.count() <= 0) continue;
    recalling.push_back(rule);
    window = std::max(window, recalls);
  }
  if (recalling.empty() || !seams_.source->Open().ok()) return;
  // A host's clock may be behind this one's, as when it joins.
  const uint64_t back = static_cast<uint64_t>(
      (window + std::chrono::duration_cast<std::chrono::microseconds>(kJoinClockSlack)).count());
  // The comparison keeps the unsigned subtraction from wrapping. The fallback is 1 because
  // readThePast takes 0 to mean no seek at all.
  const uint64_t from_usec = now_usec > back ? now_usec - back : 1;
  for (const Source::Host& host : seams_.source->Hosts()) {
    // The loop goes on right after the saved place: what follows it is
    // handed to the rules by the loop, so the read ends there.
    std::optional<Position> saved;
    base::Status no_store = base::Status::OK();
    if (PositionStore* store = seams_.source->StoreOf(host.key, &no_store)) {
      // A position that cannot be loaded is treated as none, and the read then has no end place.
      if (!store->Load(&saved).ok()) saved.reset();
    }
    std::optional<Position> read_to;
    readThePast(host, from_usec, saved, recalling, &read_to);
  }
}

// Returns false only when the journal could not be opened or positioned. A stop or a read error
// later on still gives true, with `*read_to` at the last entry that had a cursor, so the caller
// checks for a stop itself.
bool SSHMonitor::readThePast(const Source::Host& host, uint64_t from_usec,
                             const std::optional<Position>& until,
                             const std::vector<LoginRule*>& rules,
                             std::optional<Position>* read_to) {
  std::unique_ptr<journal::Reader> reader;
  const Follower::OpenJournal open = [this, &host](std::unique_ptr<journal::Reader>* out) {
    return seams_.source->OpenReader(host.key, out);
  };
  if (!Follower::OpenNarrowed(open, JournalMatches(), &reader).ok()) return false;
  if (from_usec != 0 && !reader->SeekRealtime(from_usec).ok()) return false;
  journal::Entry entry;
  bool advanced = true;
  while (!stopChan.load(std::memory_order_acquire) && reader->Next(&advanced).ok() && advanced) {
    // An entry that cannot be read is skipped, and the reading goes on with the next.
    if (!reader->ReadEntry(&entry).ok()) continue;
    if (!entry.cursor.empty()) *read_to = entry.position();
    tellThePast(entry, host.name, rules);
    // Tested after the entry is handed over, so the entry at the saved place is itself included.
    if (until && entry.cursor == until->cursor) break;
  }
  return true;
}

void SSHMonitor::monitorJournal() {
  loop_.Run(
      stopChan,
      [this](const journal::Entry& entry, bool stored, const std::string& host) {
        return handleEntry(entry, stored, host);
      },
      [this](const journal::Entry& entry, const std::string& host) {
        return tellThePast(entry, host, seams_.rules);
      });
}

// Calls Failed or Learn and nothing else: no Judge, no Raised, no card and no alert. The result
// tells the caller whether the entry was a login and whether it was root's.
Loop::Learned SSHMonitor::tellThePast(const journal::Entry& entry, const std::string& host,
                                      const std::vector<LoginRule*>& rules) {
  const Recognition recognized = Recognize(entry.fields);
  if (const auto* failed = std::get_if<FailedAttempt>(&recognized)) {
    tellFailure(*failed, entry, /*stored=*/true, host, rules);
    return {};
  }
  const auto* login = std::get_if<AcceptedLogin>(&recognized);
  if (login == nullptr) return {};
  const std::shared_ptr<const SSHLoginEvent> event =
      parseSSHEvent(*login, entry, /*stored=*/true, host);
  for (LoginRule* rule : rules) rule->Learn(*event);
  return {.login = true, .root = event->Username == "root"};
}

// The entry has fields only, without cursor or journal time, so it is handled as not stored and
// takes its time from now().
void SSHMonitor::processLogEntry(const journal::EntryFields& field) {
  journal::Entry entry;
  entry.fields = field;
  handleEntry(entry, false, {});
}

// The result separates being reported from alerting: a login without an alert gives reported with
// alert 0.
Handled SSHMonitor::handleEntry(const journal::Entry& entry, bool stored, const std::string& host) {
  const Recognition recognized = Recognize(entry.fields);
  if (const auto* login = std::get_if<AcceptedLogin>(&recognized)) {
    const std::shared_ptr<SSHLoginEvent> event = parseSSHEvent(*login, entry, stored, host);
    Verdict verdict;
    for (LoginRule* rule : seams_.rules) rule->Judge(*event, &verdict);
    // The rules' values must be on the event before handleSSHEvent, which shares it with the alert
    // queue and the reporter.
    event->RuleFields = std::move(verdict.fields);
    event->Known = verdict.known;
    const uint64_t alert = handleSSHEvent(event, verdict, stored);
    // Each rule gets the login's one alert number, whichever rule raised it. This comes before the
    // next login is judged, as a rule may hold state about the last one only.
    for (LoginRule* rule : seams_.rules) rule->Raised(*event, alert);
    return {.reported = true, .alert = alert};
  }
  if (const auto* dropped = std::get_if<DroppedLines>(&recognized)) {
    return {.reported = true, .alert = handleLogSuppressed(*dropped, host)};
  }
  // A failure is told to the rules only: it is nothing reported.
  if (const auto* failed = std::get_if<FailedAttempt>(&recognized)) {
    tellFailure(*failed, entry, stored, host, seams_.rules);
  }
  return {};
}

void SSHMonitor::tellFailure(const FailedAttempt& failed, const journal::Entry& entry, bool stored,
                             const std::string& host, const std::vector<LoginRule*>& rules) {
  // A stored entry keeps the journal's time, so that failures read late still fall where they
  // happened. Boot goes with MonotonicUsec because monotonic times compare only within one boot.
  const SSHFailure failure = {
      .Timestamp = stored ? base::StoredTime(entry.realtime_usec) : seams_.now(),
      .SourceIP = failed.address,
      .Username = failed.user,
      .PID = failed.pid,
      .Form = failed.form,
      .SendingHost = host,
      .Boot = journal::Cursor::Parse(entry.cursor).boot,
      .MonotonicUsec = entry.monotonic_usec,
  };
  for (LoginRule* rule : rules) rule->Failed(failure);
}

// RuleFields and Known are left at their defaults here; handleEntry fills them after the rules
// have judged.
std::shared_ptr<SSHLoginEvent> SSHMonitor::parseSSHEvent(const AcceptedLogin& login,
                                                         const journal::Entry& entry, bool stored,
                                                         const std::string& host) {
  auto event = std::make_shared<SSHLoginEvent>();
  event->SendingHost = host;
  event->Timestamp = stored ? base::StoredTime(entry.realtime_usec) : seams_.now();
  event->Hostname = login.hostname;
  event->Username = login.match.user;
  event->Method = login.match.method;
  event->SourceIP = login.match.address;
  event->Port = login.match.port;
  event->Service = login.service;
  event->PID = login.pid;
  event->Message = login.message;
  event->Cursor = entry.cursor;
  return event;
}

// Returns the alert's queue number, or 0 for none. A known login is not held back here: its alert
// is queued all the same, with Known set on the event.
uint64_t SSHMonitor::handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event,
                                    const Verdict& verdict, bool stored) {
  if (config->DisplayOnShell) displayEventOnShell(*event);
  uint64_t alert = 0;
  if (verdict.alert) {
    alert =
        alertChan->Put(LoginAlert(*verdict.alert, event, stored ? event->Timestamp : seams_.now()));
  }
  seams_.reporter->LoginSummary(*event);
  return alert;
}

void SSHMonitor::displayEventOnShell(const SSHLoginEvent& event) {
  seams_.reporter->LoginCard(event);
}

// The rules are not asked about dropped lines; the alert is queued directly, and its number goes
// back through handleEntry like a login's.
uint64_t SSHMonitor::handleLogSuppressed(const DroppedLines& dropped, const std::string& host) {
  return alertChan->Put(LogSuppressedAlert(dropped.unit, dropped.count, seams_.now(), host));
}

}  // namespace tarnwick::monitor
