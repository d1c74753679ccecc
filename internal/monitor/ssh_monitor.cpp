#include "internal/monitor/ssh_monitor.h"

#include <utility>
#include <variant>

#include "internal/base/service_notify.h"
#include "internal/journal/reader.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

SSHMonitor::SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams)
    : config(cfg),
      alertChan(alert_queue),
      seams_(std::move(seams)),
      progress_(makeProgress(seams_.store)),
      follower_(seams_.open_journal, JournalMatches(), seams_.pacing, seams_.reporter,
                progress_.get(), seams_.notifier) {}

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
        if (seams_.seen != nullptr) seams_.seen->Keep(written, finishing);
      });
}

std::unique_ptr<SSHMonitor> NewSSHMonitor(const SSHMonitor::Settings* cfg, AlertQueue* alertChan,
                                          MonitorSeams seams) {
  return std::unique_ptr<SSHMonitor>(new SSHMonitor(cfg, alertChan, std::move(seams)));
}

base::Status SSHMonitor::Start() {
  seams_.reporter->Say(FixedLine::kMonitorStarting);
  base::Status started = startJournalMonitor();
  std::lock_guard<std::mutex> lock(stopped_mu_);
  stopped_ = true;
  stopped_cv_.notify_all();
  return started;
}

bool SSHMonitor::WaitStopped(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(stopped_mu_);
  return stopped_cv_.wait_until(lock, deadline, [this] { return stopped_; });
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
  if (seams_.hosts.open_directory) return followHosts(now_usec);
  if (seams_.seen != nullptr && !seams_.seen->Load()) learnSources();
  if (base::Status s = follower_.Open(now_usec); !s.ok()) return s;
  // Watching from here on: a service manager may let the start succeed.
  if (seams_.notifier != nullptr) seams_.notifier->Ready();
  monitorJournal();
  return base::Status::OK();
}

base::Status SSHMonitor::followHosts(uint64_t now_usec) {
  std::unique_ptr<journal::HostDirectory> directory;
  if (base::Status s = seams_.hosts.open_directory(&directory); !s.ok()) {
    return s.Wrap("打开日志失败");
  }
  Fleet fleet(
      std::move(directory), seams_.hosts.open_files, JournalMatches(), seams_.pacing,
      seams_.reporter, [this](PositionStore* store) { return makeProgress(store); },
      seams_.hosts.stores, seams_.notifier);
  fleet.Open(now_usec);
  if (seams_.notifier != nullptr) seams_.notifier->Ready();
  fleet.Run(stopChan, [this](const journal::Entry& entry, bool stored, const std::string& host) {
    return handleEntry(entry, stored, host);
  });
  return base::Status::OK();
}

void SSHMonitor::learnSources() {
  std::unique_ptr<journal::Reader> reader;
  // A journal that cannot be opened fails the follower's own open next.
  if (!Follower::OpenNarrowed(seams_.open_journal, JournalMatches(), &reader).ok()) return;
  journal::Entry entry;
  bool advanced = true;
  while (!stopChan.load(std::memory_order_acquire) && reader->Next(&advanced).ok() && advanced) {
    if (!reader->ReadEntry(&entry).ok()) continue;
    const Recognition recognized = Recognize(entry.fields);
    const auto* login = std::get_if<AcceptedLogin>(&recognized);
    if (login == nullptr) continue;
    if (const std::optional<Address> address = ParseAddress(login->match.address)) {
      seams_.seen->Learn(login->match.user, SourceNetwork(*address));
    }
  }
  seams_.seen->SaveNow(alertChan->done_count());
  seams_.reporter->SourcesLearned(seams_.seen->size());
}

void SSHMonitor::monitorJournal() {
  follower_.Run(stopChan, [this](const journal::Entry& entry, bool stored) {
    return handleEntry(entry, stored);
  });
}

void SSHMonitor::processLogEntry(const journal::EntryFields& field) {
  journal::Entry entry;
  entry.fields = field;
  handleEntry(entry, false);
}

Handled SSHMonitor::handleEntry(const journal::Entry& entry, bool stored, const std::string& host) {
  const Recognition recognized = Recognize(entry.fields);
  if (const auto* login = std::get_if<AcceptedLogin>(&recognized)) {
    const std::shared_ptr<SSHLoginEvent> event = parseSSHEvent(*login, entry, stored, host);
    const bool fresh =
        !event->SourceNetwork.empty() && seams_.seen->Check(event->Username, event->SourceNetwork);
    event->FirstSeen = fresh && event->KnownRule.empty();
    const uint64_t alert = handleSSHEvent(event, stored);
    if (fresh) {
      seams_.seen->Raised(event->Username, event->SourceNetwork, event->FirstSeen ? alert : 0);
    }
    return {.reported = true, .alert = alert};
  }
  if (const auto* dropped = std::get_if<DroppedLines>(&recognized)) {
    return {.reported = true, .alert = handleLogSuppressed(*dropped, host)};
  }
  return {};
}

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
  if (seams_.known == nullptr && seams_.seen == nullptr) return event;
  const std::optional<Address> address = ParseAddress(event->SourceIP);
  if (!address) return event;
  if (seams_.seen != nullptr) event->SourceNetwork = SourceNetwork(*address);
  const std::shared_ptr<const KnownSources> known =
      seams_.known != nullptr ? seams_.known->Get() : nullptr;
  if (known != nullptr && known->size() > 0) {
    const std::string_view key =
        event->Method == "publickey" ? KeyFingerprint(event->Message) : std::string_view();
    if (const KnownRule* rule = known->Match(event->Username, *address, key)) {
      event->KnownRule = known->Name(*rule);
    }
  }
  return event;
}

uint64_t SSHMonitor::handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event,
                                    bool stored) {
  if (config->DisplayOnShell) displayEventOnShell(*event);
  uint64_t alert = 0;
  if (event->Username == "root" && config->AlertOnRootLogin) {
    alert = alertChan->Put(RootLoginAlert(event, stored ? event->Timestamp : seams_.now()));
  } else if (event->FirstSeen) {
    alert = alertChan->Put(NewSourceAlert(event, stored ? event->Timestamp : seams_.now()));
  }
  seams_.reporter->LoginSummary(*event);
  return alert;
}

void SSHMonitor::displayEventOnShell(const SSHLoginEvent& event) {
  seams_.reporter->LoginCard(event);
}

uint64_t SSHMonitor::handleLogSuppressed(const DroppedLines& dropped, const std::string& host) {
  return alertChan->Put(LogSuppressedAlert(dropped.unit, dropped.count, seams_.now(), host));
}

}  // namespace tarnwick::monitor
