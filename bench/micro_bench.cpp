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
#include "internal/monitor/login_pattern.h"
#include "internal/monitor/report.h"
#include "tests/fake_libsystemd.h"

namespace tarnwick {
namespace {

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
    benchmark::DoNotOptimize(monitor::MatchAcceptedLogin(lines[i++ % lines.size()], &match));
  }
}
BENCHMARK(BM_ScanAcceptedLine);

// Reads one realistic 20-field sshd entry through the real reader over the
// fake libsystemd of the unit tests.
void BM_ReadEntryFieldMap(benchmark::State& state) {
  test::FakeSystemd fake(FAKE_SYSTEMD);
  if (!fake.ok()) state.SkipWithError("no fake libsystemd");
  fake.reset();
  fake.log_calls(0);
  const std::vector<std::string> fields = {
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
      "MESSAGE=" + AcceptedLines()[0],
  };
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
    out.clear();
    monitor::AppendTextForm(&out, event);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_EventTextForm);

// The card, written line by line to /dev/null.
void BM_Card(benchmark::State& state) {
  const int devnull = open("/dev/null", O_WRONLY);
  base::Logger logger(devnull);
  monitor::TerminalOutput output(&logger, devnull);
  monitor::Reporter reporter(&output);
  const monitor::SSHLoginEvent event = Event();
  for (auto _ : state) reporter.LoginCard(event);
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
      monitor::RootLoginAlert(std::make_shared<const monitor::SSHLoginEvent>(Event()), base::Now());
  for (auto _ : state) reporter.AlertLine(alert);
  close(devnull);
}
BENCHMARK(BM_AlertLine);

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
