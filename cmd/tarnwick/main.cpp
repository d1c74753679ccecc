// tarnwick: follows the local systemd journal (or, with --directory, the
// journal files of a collector's many hosts) for SSH logins the server
// accepted, shows each as a console card, logs it, and alerts on root logins.
// Runs in the foreground until SIGINT.

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/tarnwick/alert_handler.h"
#include "cmd/tarnwick/check.h"
#include "cmd/tarnwick/options.h"
#include "cmd/tarnwick/task.h"
#include "internal/base/clock.h"
#include "internal/base/errno_text.h"
#include "internal/base/log.h"
#include "internal/base/pacing.h"
#include "internal/base/service_notify.h"
#include "internal/config/config.h"
#include "internal/journal/host_files.h"
#include "internal/journal/library.h"
#include "internal/journal/native_log.h"
#include "internal/journal/process.h"
#include "internal/journal/reader.h"
#include "internal/monitor/event/types.h"
#include "internal/monitor/follow/directory_source.h"
#include "internal/monitor/follow/local_source.h"
#include "internal/monitor/output/journal_output.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/rules/known_sources.h"
#include "internal/monitor/rules/known_sources_rule.h"
#include "internal/monitor/rules/root_login.h"
#include "internal/monitor/rules/seen_sources_rule.h"
#include "internal/monitor/ssh_monitor.h"
#include "internal/monitor/state/state_file.h"

using tarnwick::monitor::FatalFailure;
using tarnwick::monitor::FixedLine;
using tarnwick::monitor::Reporter;

namespace {

// Where the daemon's lines and cards go: the terminal form over the standard
// logger and standard output; under a service manager whose output goes to
// the journal ($JOURNAL_STREAM), the journal form, which sends each as a
// record of its own. Made before any thread; never destroyed.
tarnwick::monitor::Output* ChooseOutput() {
  tarnwick::monitor::Output* terminal =
      new tarnwick::monitor::TerminalOutput(&tarnwick::base::StdLogger(), STDOUT_FILENO);
  const bool lines = tarnwick::journal::IsJournalStream(STDERR_FILENO);
  const bool cards = tarnwick::journal::IsJournalStream(STDOUT_FILENO);
  std::unique_ptr<tarnwick::journal::NativeLog> native;
  if (!(lines || cards) ||
      !tarnwick::journal::NativeLog::Open(tarnwick::journal::Library::Default(), &native).ok()) {
    return terminal;
  }
  const tarnwick::journal::NativeLog* const log = native.release();  // kept for the process
  return new tarnwick::monitor::JournalOutput(
      [log](std::span<const std::string_view> fields) { return log->Send(fields); }, terminal,
      lines, cards);
}

// The first of the directories that systemd puts in `variable` (from
// StateDirectory= or ConfigurationDirectory=); nothing when it is unset or
// empty, as outside a service manager.
std::optional<std::string> FirstDirectory(const char* variable) {
  const char* directories = getenv(variable);  // NOLINT(concurrency-mt-unsafe)
  if (directories == nullptr) return std::nullopt;
  const std::string_view all(directories);
  const std::string_view first = all.substr(0, all.find(':'));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

// The saved position's store, which keeps the sources seen too: the state
// directory's files under a service manager that gives one
// ($STATE_DIRECTORY), else none. A directory that another daemon holds ends
// the process; one that cannot be used is said, and the daemon goes on
// without a store. Never destroyed.
tarnwick::monitor::StateFile* ChooseStore(Reporter& report) {
  const std::optional<std::string> directory = FirstDirectory("STATE_DIRECTORY");
  if (!directory) return nullptr;
  std::unique_ptr<tarnwick::monitor::StateFile> store;
  bool held = false;
  if (tarnwick::base::Status s = tarnwick::monitor::StateFile::Open(*directory, &store, &held);
      !s.ok()) {
    if (held) report.Fatal(FatalFailure::kLockState, s.message());
    report.Failed(tarnwick::monitor::Failure::kLoadPosition, s.message());
    return nullptr;
  }
  return store.release();
}

// The hosts followed: a collector's directory (--directory), each host with
// its place in the store; else the local journal, its one place the store's
// position. Never destroyed.
tarnwick::monitor::Source* ChooseSource(const std::optional<std::string>& directory,
                                        tarnwick::monitor::StateFile* store, Reporter& report) {
  if (directory) {
    return new tarnwick::monitor::DirectorySource(
        *directory,
        [path = *directory](std::unique_ptr<tarnwick::journal::HostDirectory>* out, bool* missing) {
          return tarnwick::journal::OpenHostDirectory(path, out, missing);
        },
        [](const std::vector<std::string>& paths, std::unique_ptr<tarnwick::journal::Reader>* out) {
          return tarnwick::journal::OpenJournal(tarnwick::journal::Library::Default(),
                                                tarnwick::journal::JournalSource::Files(paths),
                                                out);
        },
        store, &report);
  }
  return new tarnwick::monitor::LocalSource(
      [](std::unique_ptr<tarnwick::journal::Reader>* out) {
        return tarnwick::journal::OpenJournal(tarnwick::journal::Library::Default(),
                                              tarnwick::journal::JournalSource::Local(), out);
      },
      &tarnwick::base::Pacing::Real(), store);
}

// The known sources' file under a service manager that gives a configuration
// directory ($CONFIGURATION_DIRECTORY, the first of its paths), else none.
std::optional<std::string> KnownSourcesPath() {
  const std::optional<std::string> directory = FirstDirectory("CONFIGURATION_DIRECTORY");
  if (!directory) return std::nullopt;
  return *directory + "/known-sources";
}

// --check: the file that the service reads, also from a shell, where
// $CONFIGURATION_DIRECTORY is unset: the units' /etc/tarnwick.
int Check() {
  std::string out;
  std::string errors;
  const int status = tarnwick::ReportCheck(
      KnownSourcesPath().value_or("/etc/tarnwick/known-sources"), &out, &errors);
  fwrite(out.data(), 1, out.size(), stdout);
  fwrite(errors.data(), 1, errors.size(), stderr);
  return status;
}

// A reload (SIGHUP): the file's rules take the place of those in effect,
// whole, from the next login on; a file in error (a line that is no rule,
// or a file that cannot be read) or one that changed while it was read is
// not taken, and the rules in effect stay, said in one line. No file: no
// rules.
void Reload(const std::string& path, tarnwick::monitor::KnownSourcesSlot* known, Reporter& report) {
  const tarnwick::monitor::KnownSourcesFile file = tarnwick::monitor::ReadKnownSources(path);
  if (file.changed) {
    // Maybe half written: the rules in effect stay until a reload finds it whole.
    report.KnownSourcesChanged(path, known->Get()->size());
  } else if (file.faulty()) {
    report.KnownSourcesKept(
        known->Get()->size(),
        file.read.ok() ? tarnwick::ProblemText(path, file.problems.front()) : file.read.message(),
        file.problems.size());
  } else {
    known->Set(file.sources);
    report.KnownSourcesRead(path, file.sources->size());
  }
}

}  // namespace

// Room in the alert queue: how far the alert handler may fall behind the
// follower before the follower waits for it.
constexpr size_t kAlertQueueCapacity = 100;
// How long the shutdown takes at least, and at most.
constexpr std::chrono::seconds kLeastStop{1};
constexpr std::chrono::seconds kLongestStop{5};

int main(int argc, char** argv) {
  static const tarnwick::Options options =
      tarnwick::ParseOptions(std::span<const char* const>(argv + 1, argc > 0 ? argc - 1 : 0));
  switch (options.action) {
    case tarnwick::Options::Action::kRun:
      break;
    case tarnwick::Options::Action::kCheck:
      return Check();
    case tarnwick::Options::Action::kHelp:
      fputs(tarnwick::kUsage, stdout);
      return 0;
    case tarnwick::Options::Action::kVersion:
      puts("tarnwick " TARNWICK_VERSION);
      return 0;
    case tarnwick::Options::Action::kUsageError:
      fprintf(stderr, "tarnwick: %s\nTry 'tarnwick --help' for more information.\n",
              options.error.c_str());
      return 2;
  }
  static Reporter* const reporter = new Reporter(ChooseOutput());
  Reporter& report = *reporter;
  // Under a service manager that gives a configuration directory, the known
  // sources are read from it, and again at each SIGHUP (systemctl reload).
  static const std::optional<std::string> known_path = KnownSourcesPath();
  // Blocked before any thread starts, so that every thread inherits the mask
  // and SIGINT (and SIGHUP, when it reloads) is only ever taken by the
  // sigwait below. An interrupt or a reload during start-up waits there.
  // SIGTERM and SIGPIPE keep their default effects, as SIGHUP does without
  // known sources to read.
  sigset_t waited;
  sigemptyset(&waited);
  sigaddset(&waited, SIGINT);
  if (known_path) sigaddset(&waited, SIGHUP);
  if (const int error = pthread_sigmask(SIG_BLOCK, &waited, nullptr); error != 0) {
    report.Fatal(FatalFailure::kBlockInterrupt, tarnwick::base::ErrnoText(error));
  }
  // Before any thread, so that no read of a journal file can come before it.
  tarnwick::journal::InstallSigbusHandler();

  report.Say(FixedLine::kStarting);
  // Not fatal: under the old limit the daemon still follows a journal of few files.
  if (tarnwick::base::Status s = tarnwick::journal::RaiseDescriptorLimit(); !s.ok()) {
    report.Failed(tarnwick::monitor::Failure::kDescriptorLimit, s.message());
  }
  // The settings, the queue and the monitor are used by detached threads until
  // the process ends, so they are never destroyed; static storage keeps them
  // reachable to the very end, also for leak checkers.
  static const auto* const cfg = new tarnwick::config::SSHMonitor{
      .Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true};
  report.SettingsLoaded(*cfg);
  static auto* const alertChan = new tarnwick::monitor::AlertQueue(kAlertQueueCapacity);
  report.Say(FixedLine::kInitializingMonitor);
  // Read by the follower for each login, replaced whole by a reload; never
  // destroyed.
  static tarnwick::monitor::KnownSourcesSlot* const known =
      known_path ? new tarnwick::monitor::KnownSourcesSlot : nullptr;
  if (known != nullptr) {
    known->Set(tarnwick::monitor::LoadKnownSources(*known_path, report, nullptr));
  }
  tarnwick::monitor::StateFile* const store = ChooseStore(report);
  // The rules that decide about each login, in order: the root alert; under
  // a service manager that gives a configuration directory, the known
  // sources; with a state directory too (the service as shipped), the
  // sources seen, kept beside the position (on a collector, one set for all
  // its hosts: a user seen from a network on one host is known on the
  // others). Used by the follower alone, until the process ends.
  static std::vector<tarnwick::monitor::LoginRule*> rules = {
      new tarnwick::monitor::RootLoginRule(cfg)};
  if (known != nullptr) rules.push_back(new tarnwick::monitor::KnownSourcesRule(known));
  if (store != nullptr && known != nullptr) {
    rules.push_back(new tarnwick::monitor::SeenSourcesRule(
        new tarnwick::monitor::SeenSources(store, &tarnwick::base::Pacing::Real(), &report),
        &report));
  }
  static tarnwick::monitor::Source* const source = ChooseSource(options.directory, store, report);
  tarnwick::monitor::MonitorSeams seams{
      .source = source,
      .pacing = &tarnwick::base::Pacing::Real(),
      .reporter = &report,
      .now = tarnwick::base::Now,
      .notifier = &tarnwick::base::ServiceNotifier::Default(),
      .rules = rules,
  };
  static tarnwick::monitor::SSHMonitor* const sshMonitor =
      tarnwick::monitor::NewSSHMonitor(cfg, alertChan, std::move(seams)).release();
  report.Say(FixedLine::kEnablingAlerts);
  tarnwick::StartTask(
      "告警处理任务", [&report] { tarnwick::handleAlerts(alertChan, report); }, report);
  tarnwick::StartTask(
      "SSH监控任务",
      [&report] {
        if (tarnwick::base::Status s = sshMonitor->Start(); !s.ok()) {
          report.Fatal(FatalFailure::kStartMonitor, s.message());
        }
      },
      report);

  std::this_thread::sleep_for(std::chrono::seconds(3));
  report.Say(FixedLine::kStarted);
  report.Say(FixedLine::kRunning);
  report.Say(FixedLine::kPressCtrlC);

  // A reload hands the follower the new rules at once, whole: it reads them
  // for each login, never half of a set.
  for (;;) {
    int signal_number = 0;
    if (const int error = sigwait(&waited, &signal_number); error != 0) {
      report.Fatal(FatalFailure::kWaitInterrupt, tarnwick::base::ErrnoText(error));
    }
    if (signal_number != SIGHUP) break;
    Reload(*known_path, known, report);
  }

  tarnwick::base::ServiceNotifier::Default().Stopping();
  report.Say(FixedLine::kStoppingMonitor);
  if (tarnwick::base::Status s = sshMonitor->Stop(); !s.ok()) {
    report.Fatal(FatalFailure::kStopMonitor, s.message());
  }
  // At least the pause of old, and until the follower has handed on what was
  // already stored and the alert handler has logged every alert, within a
  // bound, so that a login just before the interrupt is not lost.
  const auto stopped_at = std::chrono::steady_clock::now();
  const auto give_up_at = stopped_at + kLongestStop;
  if (sshMonitor->WaitStopped(give_up_at)) alertChan->WaitDone(give_up_at);
  std::this_thread::sleep_until(stopped_at + kLeastStop);
  report.Say(FixedLine::kExited);
  return 0;
}
