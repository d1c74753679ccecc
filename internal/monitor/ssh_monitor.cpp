#include "internal/monitor/ssh_monitor.h"

#include <thread>
#include <utility>
#include <variant>

#include "internal/journal/library.h"
#include "internal/journal/reader.h"
#include "internal/monitor/report.h"

namespace tarnwick::monitor {

SSHMonitor::SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams)
    : config(cfg),
      alertChan(alert_queue),
      seams_(std::move(seams)),
      follower_(seams_.open_journal, seams_.pause, seams_.reporter) {}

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
  return std::unique_ptr<SSHMonitor>(new SSHMonitor(cfg, alertChan, std::move(seams)));
}

base::Status SSHMonitor::Start() {
  seams_.reporter->Say(FixedLine::kMonitorStarting);
  return startJournalMonitor();
}

base::Status SSHMonitor::Stop() {
  seams_.reporter->Say(FixedLine::kMonitorStopping);
  stopChan.store(true, std::memory_order_release);
  return base::Status::OK();
}

base::Status SSHMonitor::startJournalMonitor() {
  const base::TimePoint now = seams_.now();
  const uint64_t now_usec =
      static_cast<uint64_t>(now.unix_seconds) * 1'000'000 + static_cast<uint64_t>(now.nanos / 1000);
  if (base::Status s = follower_.Open(now_usec); !s.ok()) return s;
  monitorJournal();
  return base::Status::OK();
}

void SSHMonitor::monitorJournal() {
  follower_.Run(stopChan, [this](const journal::Entry& entry) { processLogEntry(entry.fields); });
}

void SSHMonitor::processLogEntry(const journal::EntryFields& field) {
  const Recognition recognized = Recognize(field);
  if (const auto* login = std::get_if<AcceptedLogin>(&recognized)) {
    handleSSHEvent(parseSSHEvent(*login));
  } else if (const auto* dropped = std::get_if<DroppedLines>(&recognized)) {
    handleLogSuppressed(*dropped);
  }
}

std::shared_ptr<const SSHLoginEvent> SSHMonitor::parseSSHEvent(const AcceptedLogin& login) {
  auto event = std::make_shared<SSHLoginEvent>();
  event->Timestamp = seams_.now();
  event->Hostname = login.hostname;
  event->Username = login.match.user;
  event->Method = login.match.method;
  event->SourceIP = login.match.address;
  event->Port = login.match.port;
  event->Service = login.service;
  event->PID = login.pid;
  event->Message = login.message;
  return event;
}

void SSHMonitor::handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event) {
  if (config->DisplayOnShell) displayEventOnShell(*event);
  if (event->Username == "root" && config->AlertOnRootLogin) {
    alertChan->Put(RootLoginAlert(event, seams_.now()));
  }
  seams_.reporter->LoginSummary(*event);
}

void SSHMonitor::displayEventOnShell(const SSHLoginEvent& event) {
  seams_.reporter->LoginCard(event);
}

void SSHMonitor::handleLogSuppressed(const DroppedLines& dropped) {
  alertChan->Put(LogSuppressedAlert(dropped.unit, dropped.count, seams_.now()));
}

}  // namespace tarnwick::monitor
