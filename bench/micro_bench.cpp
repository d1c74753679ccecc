// Costs of the follower's per-entry steps. Run: build/bench/micro_bench

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "benchmark/benchmark.h"
#include "internal/base/log.h"
#include "internal/journal/library.h"
#include "internal/journal/reader.h"
#include "internal/monitor/follow/local_source.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/recognition/login_pattern.h"
#include "internal/monitor/recognition/recognition.h"
#include "internal/monitor/rules/known_sources.h"
#include "internal/monitor/rules/known_sources_rule.h"
#include "internal/monitor/rules/root_login.h"
#include "internal/monitor/rules/seen_sources.h"
#include "internal/monitor/rules/seen_sources_rule.h"
#include "internal/monitor/ssh_monitor.h"
#include "tests/fake_libsystemd.h"

namespace tarnwick {
namespace {

// Built on first use and never freed, so references into the list stay valid for the whole run.
// BM_ReadEntryFieldMap and Event both take element 0 as their message, so putting another line
// first changes what they measure.
const std::vector<std::string>& AcceptedLines() {
  static const auto* lines = new std::vector<std::string>{
      "Accepted publickey for root from 192.0.2.7 port 50022 ssh2: ED25519 "
      "SHA256:3mFq0mQ1Yc8bCw9H1zv4Wl1xv6b0cJ2b8X3n3aZ5p0Q",
      "Accepted password for alice from 2001:db8::7 port 22 ssh2",
      "Accepted keyboard-interactive/pam for deploy from 198.51.100.23 port 61022 ssh2",
  };
  return *lines;
}

void BM_KeywordTestFailedPassword(benchmark::State& state) {
  const std::string line =
      "Failed password for invalid user admin from 203.0.113.5 port 52211 ssh2";
  // DoNotOptimize keeps the compiler from dropping a call whose result nothing else uses. The
  // string is built before the loop, so its construction is not timed.
  for (auto _ : state) benchmark::DoNotOptimize(monitor::PassesKeywordTest(line));
}
BENCHMARK(BM_KeywordTestFailedPassword);

void BM_KeywordTestOtherLine(benchmark::State& state) {
  const std::string line =
      "Connection closed by authenticating user root 203.0.113.5 port 52211 [preauth]";
  for (auto _ : state) benchmark::DoNotOptimize(monitor::PassesKeywordTest(line));
}
BENCHMARK(BM_KeywordTestOtherLine);

void BM_ScanAcceptedLine(benchmark::State& state) {
  const std::vector<std::string>& lines = AcceptedLines();
  size_t i = 0;
  monitor::LoginMatch match;
  for (auto _ : state) {
    // Takes the lines in turn (0, 1, 2, 0 and so on), so the reported time is a mean over the
    // three login methods. The same match object is passed in every time.
    benchmark::DoNotOptimize(monitor::MatchAcceptedLogin(lines[i++ % lines.size()], &match));
  }
}
BENCHMARK(BM_ScanAcceptedLine);

// The fields of one realistic 20-field sshd entry with `message`.
std::vector<std::string> SshdEntry(const std::string& message) {
  return {
      "_BOOT_ID=6f4b3c0e2a9d4c4f8a1b7e2d9c3f5a10",
      "_MACHINE_ID=0d1c2b3a49586776a5b4c3d2e1f00112",
      "_HOSTNAME=web1",
      "_RUNTIME_SCOPE=system",
      "PRIORITY=6",
      "SYSLOG_FACILITY=4",
      "SYSLOG_IDENTIFIER=sshd",
      "SYSLOG_PID=4321",
      "SYSLOG_TIMESTAMP=Mar  5 09:05:03 ",
      "_TRANSPORT=syslog",
      "_UID=0",
      "_GID=0",
      "_COMM=sshd",
      "_EXE=/usr/sbin/sshd",
      "_CMDLINE=sshd: root [priv]",
      "_CAP_EFFECTIVE=1ffffffffff",
      "_SYSTEMD_CGROUP=/system.slice/ssh.service",
      "_SYSTEMD_UNIT=ssh.service",
      "_PID=4321",
      "MESSAGE=" + message,
  };
}

// Reads one realistic 20-field sshd entry through the real reader over the
// fake libsystemd of the unit tests.
void BM_ReadEntryFieldMap(benchmark::State& state) {
  test::FakeSystemd fake(FAKE_SYSTEMD);
  if (!fake.ok()) state.SkipWithError("no fake libsystemd");
  fake.reset();
  fake.log_calls(0);
  const std::vector<std::string> fields = SshdEntry(AcceptedLines()[0]);
  fake.Entry(fields);
  journal::Library library({FAKE_SYSTEMD});
  std::unique_ptr<journal::Reader> reader;
  bool advanced = false;
  if (!journal::OpenJournal(library, journal::JournalSource::Local(), &reader).ok() ||
      !reader->Next(&advanced).ok() || !advanced) {
    state.SkipWithError("no entry to read");
    return;
  }
  journal::Entry entry;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reader->ReadEntry(&entry).ok());
    benchmark::DoNotOptimize(entry.fields.Find("MESSAGE"));
  }
}
BENCHMARK(BM_ReadEntryFieldMap);

// Recognize over entries of one kind, as the follower hands them on: its
// cost per entry, the field lookups included. Arg 0: failed attempts in
// their several forms (what a password-guessing flood is made of); 1:
// accepted logins; 2: other lines of the server.
void BM_Recognize(benchmark::State& state) {
  static const std::vector<std::string> kMessages[] = {
      {"Failed password for invalid user admin from 198.51.100.5 port 52211 ssh2",
       "Invalid user admin from 198.51.100.5 port 52211",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=198.51.100.5  user=root",
       "Failed password for root from 198.51.100.5 port 52211 ssh2",
       "Connection closed by authenticating user root 198.51.100.5 port 52211 [preauth]"},
      AcceptedLines(),
      {"Received disconnect from 198.51.100.5 port 52211:11: Bye Bye [preauth]",
       "Disconnected from 198.51.100.5 port 52211 [preauth]",
       "pam_unix(sshd:session): session opened for user alice(uid=1000) by (uid=0)",
       "Server listening on 0.0.0.0 port 22."},
  };
  const std::vector<std::string>& messages = kMessages[state.range(0)];
  std::vector<journal::EntryFields> entries(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const std::string& field : SshdEntry(messages[i])) entries[i].Add(field);
  }
  size_t i = 0;
  for (auto _ : state) {
    const monitor::Recognition r = monitor::Recognize(entries[i++ % entries.size()]);
    benchmark::DoNotOptimize(r.index());
  }
}
BENCHMARK(BM_Recognize)->Arg(0)->Arg(1)->Arg(2);

// Describes the login of the first accepted line. The fields are set by hand, not parsed, so a
// change to that line has to be repeated here.
monitor::SSHLoginEvent Event() {
  monitor::SSHLoginEvent e;
  e.Timestamp = base::Now();
  e.Hostname = "web1";
  e.Username = "root";
  e.Method = "publickey";
  e.SourceIP = "192.0.2.7";
  e.Port = "50022";
  e.Service = "sshd";
  e.PID = "4321";
  e.Message = AcceptedLines()[0];
  return e;
}

void BM_EventTextForm(benchmark::State& state) {
  const monitor::SSHLoginEvent event = Event();
  std::string out;
  for (auto _ : state) {
    // Emptying the string rather than making a new one lets later passes reuse its storage, so
    // they time the formatting and not the growth of the buffer.
    out.clear();
    monitor::AppendTextForm(&out, event);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EventTextForm);

// The card, written line by line to /dev/null.
void BM_Card(benchmark::State& state) {
  const int devnull = open("/dev/null", O_WRONLY);
  // The output points to the logger and the reporter to the output, so they are declared in this
  // order and destroyed in reverse.
  base::Logger logger(devnull);
  monitor::TerminalOutput output(&logger, devnull);
  monitor::Reporter reporter(&output);
  const monitor::SSHLoginEvent event = Event();
  for (auto _ : state) reporter.LoginCard(event);
  // Logger only keeps the descriptor's number, so closing it is left to this function, once the
  // loop has stopped writing.
  close(devnull);
}
BENCHMARK(BM_Card);

// The alert line and its root line, logged to /dev/null.
void BM_AlertLine(benchmark::State& state) {
  const int devnull = open("/dev/null", O_WRONLY);
  base::Logger logger(devnull);
  monitor::TerminalOutput output(&logger, devnull);
  monitor::Reporter reporter(&output);
  const monitor::Alert alert =
      monitor::LoginAlert(monitor::AlertKind::kRootLogin,
                          std::make_shared<const monitor::SSHLoginEvent>(Event()), base::Now());
  for (auto _ : state) reporter.AlertLine(alert);
  close(devnull);
}
BENCHMARK(BM_AlertLine);

// A state directory that keeps nothing: the sources seen stay in memory.
struct NoState final : monitor::SeenStore {
  base::Status LoadSeen(std::string* text, bool* missing) override {
    text->clear();
    *missing = false;
    return base::Status::OK();
  }
  base::Status SaveSeen(std::string_view /*text*/) override { return base::Status::OK(); }
  base::Status AppendSeen(std::string_view /*lines*/) override { return base::Status::OK(); }
};

// 1,000 rules as an operator with many hosts might write them: a fifth for
// named users with keys, the rest networks of every size for "*" and for
// users, none of which holds the benchmark's logins (every rule is tried).
std::string ThousandRules() {
  std::string text = "# generated\n";
  for (int i = 0; i < 1000; ++i) {
    const int a = 10 + i / 250, b = i % 250;
    switch (i % 5) {
      case 0:
        text += "root 172." + std::to_string(a) + "." + std::to_string(b) +
                ".1 SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y\n";
        break;
      case 1:
        text += "* 172." + std::to_string(a) + "." + std::to_string(b) + ".0/24\n";
        break;
      case 2:
        text += "deploy" + std::to_string(i) + " 10." + std::to_string(b) + ".0.0/16\n";
        break;
      case 3:
        text += "* 2001:db8:" + std::to_string(i) + "::/48\n";
        break;
      default:
        text += "user" + std::to_string(i) + " 172.31." + std::to_string(b) + ".128/25\n";
        break;
    }
  }
  return text;
}

// One accepted login of a normal user handled whole (recognized, its event
// built, known sources matched, the source looked up among those seen, its
// card and summary written to /dev/null): without known sources or sources
// seen (0), and with 1,000 rules and 100,000 pairs seen (1). The logins
// come from 1,000 (user, address) pairs, all seen already and none known.
void BM_HandleLogin(benchmark::State& state) {
  const bool with = state.range(0) == 1;
  const int devnull = open("/dev/null", O_WRONLY);
  base::Logger logger(devnull);
  monitor::TerminalOutput output(&logger, devnull);
  monitor::Reporter reporter(&output);
  NoState no_state;
  monitor::SeenSources seen(&no_state, &base::Pacing::Real(), &reporter);
  monitor::KnownSourcesSlot known;
  std::vector<journal::EntryFields> logins;
  for (int i = 0; i < 1000; ++i) {
    const std::string user = "user" + std::to_string(i % 50);
    const std::string address = "198.51." + std::to_string(i / 50) + "." + std::to_string(i % 250);
    journal::EntryFields fields;
    fields.Add("_HOSTNAME=web1");
    fields.Add("SYSLOG_IDENTIFIER=sshd");
    fields.Add("_PID=4321");
    fields.Add("MESSAGE=Accepted password for " + user + " from " + address + " port 50022 ssh2");
    logins.push_back(std::move(fields));
    seen.Learn(user, monitor::SourceNetwork(*monitor::ParseAddress(address)));
  }
  if (with) {
    for (int i = 0; seen.size() < 100'000; ++i) {
      seen.Learn("u" + std::to_string(i % 997), "203." + std::to_string(i / 65536 % 256) + "." +
                                                    std::to_string(i / 256 % 256) + ".0/24");
    }
    std::vector<monitor::RuleProblem> problems;
    known.Set(
        monitor::KnownSources::Parse("/etc/tarnwick/known-sources", ThousandRules(), &problems));
    if (!problems.empty() || known.Get()->size() != 1000) state.SkipWithError("bad rules");
  }
  static const config::SSHMonitor settings{true, true, true};
  monitor::AlertQueue queue(1);
  monitor::LocalSource source([](std::unique_ptr<journal::Reader>*) { return base::Status::OK(); },
                              &base::Pacing::Real(), nullptr);
  monitor::RootLoginRule root_rule(&settings);
  monitor::KnownSourcesRule known_rule(&known);
  monitor::SeenSourcesRule seen_rule(&seen, &reporter);
  monitor::MonitorSeams seams{
      .source = &source,
      .pacing = &base::Pacing::Real(),
      .reporter = &reporter,
      .now = base::Now,
      .notifier = nullptr,
      .rules = {&root_rule},
  };
  if (with) seams.rules = {&root_rule, &known_rule, &seen_rule};
  const std::unique_ptr<monitor::SSHMonitor> monitor =
      monitor::NewSSHMonitor(&settings, &queue, std::move(seams));
  size_t i = 0;
  for (auto _ : state) monitor->processLogEntry(logins[i++ % logins.size()]);
  if (queue.size() != 0) state.SkipWithError("a login raised an alert");
  state.counters["pairs"] = static_cast<double>(seen.size());
  close(devnull);
}
BENCHMARK(BM_HandleLogin)->Arg(0)->Arg(1);

}  // namespace
}  // namespace tarnwick

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
