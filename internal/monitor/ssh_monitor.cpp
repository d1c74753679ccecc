#include "internal/monitor/ssh_monitor.h"

#include <unistd.h>

#include <string_view>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/journal/process.h"
#include "internal/monitor/login_pattern.h"
#include "internal/monitor/suppression_notice.h"

namespace tarnwick::monitor {

SSHMonitor::SSHMonitor(const Settings* cfg, AlertQueue* alert_queue, MonitorSeams seams)
    : config(cfg), alertChan(alert_queue), seams_(std::move(seams)) {}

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
  if (!seams.write_card_line) {
    seams.write_card_line = [](std::string_view line) { base::WriteFully(STDOUT_FILENO, line); };
  }
  if (seams.logger == nullptr) seams.logger = &base::StdLogger();
  if (!seams.now) seams.now = base::Now;
  return std::unique_ptr<SSHMonitor>(new SSHMonitor(cfg, alertChan, std::move(seams)));
}

base::Status SSHMonitor::Start() {
  seams_.logger->Log("启动SSH监控...");
  return startJournalMonitor();
}

base::Status SSHMonitor::Stop() {
  seams_.logger->Log("停止SSH监控...");
  stopChan.store(true, std::memory_order_release);
  return base::Status::OK();
}

base::Status SSHMonitor::openJournal(Journal* out) {
  base::Status opened = seams_.open_journal(out);
  if (opened.ok() && *out == nullptr) {
    opened = base::Status::Error("open succeeded without a journal");
  }
  if (!opened.ok()) {
    out->reset();
    return opened.Wrap("打开日志失败");
  }
  for (const char* match : kJournalMatches) {
    const bool starts_branch = std::string_view(match) == kJournalOr;
    if (base::Status s = starts_branch ? (*out)->AddDisjunction() : (*out)->AddMatch(match);
        !s.ok()) {
      std::string context = "添加日志过滤器";
      context += match;
      context += "失败";
      return s.Wrap(context);
    }
  }
  return base::Status::OK();
}

base::Status SSHMonitor::startJournalMonitor() {
  // Faults count from here: reading the journal may raise them from its open on.
  sigbus_faults_at_start_ = journal::AbsorbedSigbusFaults();
  const base::TimePoint opened = seams_.now();
  opened_usec_ = static_cast<uint64_t>(opened.unix_seconds) * 1'000'000 +
                 static_cast<uint64_t>(opened.nanos / 1000);
  if (base::Status s = openJournal(&journalReader); !s.ok()) return s;
  if (base::Status s = journalReader->SeekTail(); !s.ok()) return s.Wrap("跳转到日志末尾失败");

  monitorJournal();
  // The follower closes the journal itself: only it knows when the loop has
  // stopped using it, and Stop must not wait for that.
  journalReader->Close();
  return base::Status::OK();
}

void SSHMonitor::monitorJournal() {
  while (!stopChan.load(std::memory_order_acquire)) {
    // The handler that absorbed the fault may not log, and libsystemd does not
    // tell: it only finds invalid objects where the file has gone.
    if (!fault_logged_ && journal::AbsorbedSigbusFaults() > sigbus_faults_at_start_) {
      seams_.logger->Log("日志文件在读取时被截断, 已跳过其中无法读取的部分");
      fault_logged_ = true;
    }
    bool advanced = false;
    if (base::Status s = journalReader->Next(&advanced); !s.ok()) {
      seams_.logger->Log("读取日志错误: " + s.message());
      seams_.pause(kErrorPause);
      continue;
    }
    if (!advanced) {
      if (journalReader->DirectoryAppeared()) {
        reopenJournal();
        continue;
      }
      seams_.pause(kQuietPause);
      continue;
    }
    if (base::Status s = journalReader->ReadEntry(&entry_); !s.ok()) {
      seams_.logger->Log("获取日志条目错误: " + s.message());
      continue;
    }
    processLogEntry(entry_.fields);
  }
}

void SSHMonitor::reopenJournal() {
  Journal reopened;
  bool pending = false;
  base::Status s = openJournal(&reopened);
  if (s.ok()) s = seekPastHandled(*reopened, &pending);
  if (!s.ok()) {
    // The old journal still shows what it can; the next quiet pass tries again.
    if (reopened) reopened->Close();
    seams_.logger->Log("重新打开日志失败: " + s.message());
    seams_.pause(kErrorPause);
    return;
  }
  journalReader->Close();
  journalReader = std::move(reopened);
  if (pending) processLogEntry(entry_.fields);
}

base::Status SSHMonitor::seekPastHandled(journal::Reader& reader, bool* pending) {
  // Nothing handled yet: every entry stored since the first open is new.
  if (entry_.cursor.empty()) return reader.SeekRealtime(opened_usec_);
  const uint64_t realtime = entry_.realtime_usec;
  const uint64_t monotonic = entry_.monotonic_usec;
  if (base::Status s = reader.SeekCursor(entry_.cursor); !s.ok()) return s;
  bool advanced = false;
  if (base::Status s = reader.Next(&advanced); !s.ok() || !advanced) return s;
  if (base::Status s = reader.ReadEntry(&entry_); !s.ok()) {
    seams_.logger->Log("获取日志条目错误: " + s.message());
    return base::Status::OK();
  }
  // The step lands on the entry handled last (or on its copy in persistent
  // storage, which has other sequence numbers but the same times), unless that
  // entry is gone: then it is the first new one.
  *pending = entry_.realtime_usec != realtime || entry_.monotonic_usec != monotonic;
  return base::Status::OK();
}

void SSHMonitor::processLogEntry(const journal::EntryFields& field) {
  if (IsSuppressionNotice(field)) {
    if (std::optional<std::string> text = SuppressionAlertMessage(field)) {
      handleLogSuppressed(std::move(*text));
    }
    return;
  }
  const std::optional<std::string_view> message = field.Find("MESSAGE");
  if (!message || !PassesKeywordTest(*message)) return;
  if (auto event = parseSSHEvent(field, *message)) handleSSHEvent(event);
}

std::shared_ptr<const SSHLoginEvent> SSHMonitor::parseSSHEvent(const journal::EntryFields& field,
                                                               std::string_view message) {
  LoginMatch match;
  if (!MatchAcceptedLogin(message, &match)) return nullptr;
  const auto value_of = [&field](std::string_view name) {
    return std::string(field.Find(name).value_or(std::string_view()));
  };
  auto event = std::make_shared<SSHLoginEvent>();
  event->Timestamp = seams_.now();
  event->Hostname = value_of("_HOSTNAME");
  event->Username = match.user;
  event->Method = match.method;
  event->SourceIP = match.address;
  event->Port = match.port;
  event->Service = value_of("SYSLOG_IDENTIFIER");
  event->PID = value_of("_PID");
  event->Message = std::string(message);
  return event;
}

void SSHMonitor::handleSSHEvent(const std::shared_ptr<const SSHLoginEvent>& event) {
  if (config->DisplayOnShell) displayEventOnShell(*event);
  if (event->Username == "root" && config->AlertOnRootLogin) {
    Alert alert;
    alert.Type = kRootLoginAlertType;
    alert.Level = kRootLoginAlertLevel;
    alert.Message = "检测到来自" + event->SourceIP + "的root登录";
    alert.Timestamp = seams_.now();
    alert.Data = event;
    alertChan->Put(std::move(alert));
  }
  seams_.logger->Log("SSH登录事件: 用户=" + event->Username + ", 来源IP=" + event->SourceIP +
                     ", 方式=" + event->Method);
}

void SSHMonitor::displayEventOnShell(const SSHLoginEvent& event) {
  // Each line is written on its own and at once; a failed write does not stop
  // the card.
  std::string line;
  const auto emit = [this, &line](std::string_view label, std::string_view value) {
    line.assign(label);
    line.append(value);
    line.push_back('\n');
    seams_.write_card_line(line);
  };
  emit("════════ SSH登录事件 ════════", "");
  line.assign("时间: ");
  base::AppendCardTime(&line, event.Timestamp);
  line.push_back('\n');
  seams_.write_card_line(line);
  emit("主机: ", event.Hostname);
  emit("用户: ", event.Username);
  emit("方式: ", event.Method);
  emit("来源IP: ", event.SourceIP);
  emit("端口: ", event.Port);
  emit("服务: ", event.Service + " (PID: " + event.PID + ")");
  emit("消息: ", event.Message);
  emit("════════════════════════════════", "");
}

void SSHMonitor::handleLogSuppressed(std::string message) {
  Alert alert;
  alert.Type = kLogSuppressedAlertType;
  alert.Level = kLogSuppressedAlertLevel;
  alert.Message = std::move(message);
  alert.Timestamp = seams_.now();
  alertChan->Put(std::move(alert));
}

}  // namespace tarnwick::monitor
