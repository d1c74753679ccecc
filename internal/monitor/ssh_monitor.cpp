/*
 * Joins the journal follower to the reporter and the alert queue. Start opens the journal and then
 * blocks in the follower's Run, which passes entries to handleEntry; that sorts them into logins,
 * notices of dropped lines and entries to ignore. Stop only sets an atomic flag, and WaitStopped
 * waits for the separate, mutex-guarded flag that Start sets as it ends. The outside effects go
 * through the seams, which NewSSHMonitor fills before it constructs the monitor.
 */
#include "internal/monitor/ssh_monitor.h"

#include <thread>
#include <utility>
#include <variant>

#include "internal/base/service_notify.h"
#include "internal/journal/library.h"
#include "internal/journal/reader.h"
#include "internal/monitor/report.h"
#include "internal/monitor/state_file.h"

namespace tarnwick::monitor {

// follower_ is built from seams_, not from the parameter, which has been moved from by then. This
// relies on seams_ being declared before follower_ in the class, since members are initialised in
// that order.
SSHMonitor::SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams)
    : config(cfg),
      alertChan(alert_queue),
      seams_(std::move(seams)),
      follower_(seams_.open_journal, seams_.pause, seams_.reporter, seams_.store, seams_.notifier) {
}

std::unique_ptr<SSHMonitor> NewSSHMonitor(const SSHMonitor::Settings* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams) {
  if (!seams.open_journal) {
    seams.open_journal = [](std::unique_ptr<journal::Reader>* out) {
      return journal::OpenLocalJournal(journal::Library::Default(), out);
    };
  }
  if (!seams.pause) {
    seams.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  }
  if (seams.reporter == nullptr) seams.reporter = &Reporter::Default();
  if (!seams.now) seams.now = base::Now;
  if (seams.store == nullptr) {
    // Like the process's other defaults, made once and never destroyed.
    static PositionStore* const state_file = StateFile::FromEnvironment().release();
    seams.store = state_file;
  }
  if (seams.notifier == nullptr) seams.notifier = &base::ServiceNotifier::Default();
  // The constructor is private and open to this friend function only, so std::make_unique could
  // not call it.
  return std::unique_ptr<SSHMonitor>(new SSHMonitor(cfg, alertChan, std::move(seams)));
}

base::Status SSHMonitor::Start() {
  seams_.reporter->Say(FixedLine::kMonitorStarting);
  base::Status started = startJournalMonitor();
  std::lock_guard<std::mutex> lock(stopped_mu_);
  // Set after a failed open as well, so WaitStopped does not sit out its deadline for a monitor
  // that never ran.
  stopped_ = true;
  stopped_cv_.notify_all();
  return started;
}

bool SSHMonitor::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(stopped_mu_);
  // The predicate covers false wake-ups and a Start that ended before the wait began. At the
  // deadline the result is the flag's current value.
  return stopped_cv_.wait_until(lock, deadline, [this] { return stopped_; });
}

base::Status SSHMonitor::Stop() {
  seams_.reporter->Say(FixedLine::kMonitorStopping);
  // The flag that monitorJournal gives to Run. Nothing is joined here; a caller that needs the end
  // of Start uses WaitStopped.
  stopChan.store(true, std::memory_order_release);
  return base::Status::OK();
}

base::Status SSHMonitor::startJournalMonitor() {
  const base::TimePoint now = seams_.now();
  // Whole microseconds, with the rest cut off: 5 seconds and 1'234'567 nanoseconds give 5'001'234.
  const uint64_t now_usec =
      static_cast<uint64_t>(now.unix_seconds) * 1'000'000 + static_cast<uint64_t>(now.nanos / 1000);
  // A failed open returns before Ready, so the service manager is not told of a start that did not
  // happen.
  if (base::Status s = follower_.Open(now_usec); !s.ok()) return s;
  // Watching from here on: a service manager may let the start succeed.
  seams_.notifier->Ready();
  monitorJournal();
  return base::Status::OK();
}

void SSHMonitor::monitorJournal() {
  follower_.Run(stopChan, [this](const journal::Entry& entry, bool stored) {
    // Only a stored entry hands on its journal time. A live one gets nothing, which makes
    // parseSSHEvent read the clock.
    return handleEntry(entry.fields, entry.cursor,
                       stored ? std::optional(entry.realtime_usec) : std::nullopt);
  });
}

void SSHMonitor::processLogEntry(const journal::EntryFields& field) {
  // Without a cursor or a stored time the entry counts as live, and the result of handleEntry is
  // dropped.
  handleEntry(field, {}, std::nullopt);
}

bool SSHMonitor::handleEntry(const journal::EntryFields& field, std::string_view cursor,
                             std::optional<uint64_t> stored_usec) {
  const Recognition recognized = Recognize(field);
  if (const auto* login = std::get_if<AcceptedLogin>(&recognized)) {
    handleSSHEvent(parseSSHEvent(*login, cursor, stored_usec));
    return true;
  }
  if (const auto* dropped = std::get_if<DroppedLines>(&recognized)) {
    handleLogSuppressed(*dropped);
    return true;
  }
  return false;
}

std::shared_ptr<const SSHLoginEvent> SSHMonitor::parseSSHEvent(
    const AcceptedLogin& login, std::string_view cursor, std::optional<uint64_t> stored_usec) {
  auto event = std::make_shared<SSHLoginEvent>();
  // The choice made here also reaches handleSSHEvent, which tells stored from live by whether the
  // time has a monotonic reading.
  event->Timestamp = stored_usec ? base::StoredTime(*stored_usec) : seams_.now();
  event->Hostname = login.hostname;
  event->Username = login.match.user;
  event->Method = login.match.method;
  event->SourceIP = login.match.address;
  event->Port = login.match.port;
  event->Service = login.service;
  event->PID = login.pid;
  event->Message = login.message;
  event->Cursor = cursor;
  return event;
}

void SSHMonitor::handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event) {
  if (config->DisplayOnShell) displayEventOnShell(*event);
  if (event->Username == "root" && config->AlertOnRootLogin) {
    // A login stored before this run (its time has no monotonic reading) is
    // alerted at the time it happened, not at the time it was read.
    const base::TimePoint at = event->Timestamp.monotonic ? seams_.now() : event->Timestamp;
    // Put may wait for room, which holds back the summary line below and the entries after this
    // one.
    alertChan->Put(RootLoginAlert(event, at));
  }
  seams_.reporter->LoginSummary(*event);
}

void SSHMonitor::displayEventOnShell(const SSHLoginEvent& event) {
  seams_.reporter->LoginCard(event);
}

void SSHMonitor::handleLogSuppressed(const DroppedLines& dropped) {
  // Queued whatever DisplayOnShell and AlertOnRootLogin say.
  alertChan->Put(LogSuppressedAlert(dropped.unit, dropped.count, seams_.now()));
}

}  // namespace tarnwick::monitor
