/*
 * Drives the SSH monitor from journal entry to card, alert and summary line, with a scripted
 * journal, a counted clock, recorded output and state held in memory. A test either calls Start,
 * which follows the script until a pause or an earlier Stop ends it, or hands single entries to
 * processLogEntry and so skips opening and seeking. Recognised logins pass through the rules,
 * which mark the event and raise alerts; the alerts go into a bounded queue that the test empties
 * itself. Expected times depend on how often the clock was read, so a further clock reading in the
 * monitor shifts them. The last tests fill the queue first and run the handling on a second
 * thread, because it must wait there.
 */
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/monitor/follow/local_source.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/rules/known_sources_rule.h"
#include "internal/monitor/rules/root_login.h"
#include "internal/monitor/rules/seen_sources_rule.h"
#include "internal/monitor/ssh_monitor.h"
#include "tests/fake_journal.h"
#include "tests/fake_pacing.h"
#include "tests/fake_state.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

using test::Fields;
using test::Login;
using test::Map;
using test::Notice;
using test::Step;

// The n-th reading (from 1) of the tests' clock: 2024-03-05 01:05:02.123456789
// UTC plus n seconds, monotonic n seconds.
base::TimePoint Reading(int n) {
  // The base is second 02, so Reading(1) is 01:05:03 and Reading(2) is 01:05:04, the times that
  // the card and the alert line are checked for.
  const int64_t start = absl::ToUnixSeconds(
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 1, 5, 2), absl::UTCTimeZone()));
  // The count is widened before it is multiplied: three seconds in nanoseconds would already
  // overflow a 32-bit int.
  return {start + n, 123'456'789, absl::UTCTimeZone(), int64_t{n} * 1'000'000'000};
}

// Compares the numbers of the reading one by one; the time zone is left out.
void ExpectReading(const base::TimePoint& t, int n) {
  const base::TimePoint want = Reading(n);
  EXPECT_EQ(t.unix_seconds, want.unix_seconds);
  EXPECT_EQ(t.nanos, want.nanos);
  EXPECT_EQ(t.monotonic, want.monotonic);
}

// A monitor over a fake journal with every other seam its own: the pause
// stops the monitor after `stop_after_pauses` pauses, what it reports is
// recorded, and the clock gives Reading(1), Reading(2), ...
class Monitoring {
 public:
  // `with_state`: a state directory in memory keeps the position and the
  // sources seen; a first start learns from `history` when the test sets it.
  explicit Monitoring(std::deque<Step> script = {}, int stop_after_pauses = -1,
                      config::SSHMonitor settings = kAll, bool with_state = false)
      : settings_(settings),
        journal(std::move(script)),
        source_(
            [this](std::unique_ptr<journal::Reader>* out) {
              // Tested first, so a set open_error makes opening fail whatever journals the fixture
              // holds.
              if (!open_error.empty()) return base::Status::Error(open_error);
              // The past is lent only as long as no sources have been saved. Once the learning has
              // stored them, the next open gets the live journal. A state set to "" counts as
              // saved, so it is not a first start.
              if (history != nullptr && !state.seen) {
                *out = std::make_unique<test::Lent>(history.get());
                return base::Status::OK();
              }
              *out = std::make_unique<test::Lent>(&journal);
              // The reader handed out is a wrapper around a pointer; the fixture keeps the journal
              // itself, so tests can still read its calls and its count of closes after Start has
              // returned.
              return base::Status::OK();
            },
            &pacing_, with_state ? &state : nullptr) {
    MonitorSeams seams;
    seams.source = &source_;
    // Runs inside Start, on the thread that follows the journal. It goes through the monitor
    // member, which is set at the end of this constructor, so no pause may happen before then.
    pacing_.on_pause = [this, stop_after_pauses] {
      // The count starts at 0 and rises, so the default of -1 is never reached and no pause stops
      // the monitor. With 1, the first pause does.
      if (++pauses_ == stop_after_pauses) {
        EXPECT_TRUE(monitor->Stop().ok());
      }
    };
    seams.pacing = &pacing_;
    seams.reporter = &reporter_;
    // Counts up before reading, so the first call gives Reading(1). Each call uses up a number,
    // which lets tests tell the event's reading from the alert's.
    seams.now = [this] { return Reading(++clock_reads_); };
    // The rules are passed by address and stay members of the fixture, so they must live as long
    // as the monitor.
    seams.rules = {&root_rule_, &known_rule_};
    // Without a state directory there is no memory of sources, so the fixture leaves this rule out
    // and a login by another user than root raises no alert.
    if (with_state) seams.rules.push_back(&seen_rule_);
    monitor = NewSSHMonitor(&settings_, &queue, std::move(seams));
  }

  // The second flag switches the login card and the third the root alert; the settings test below
  // varies these two.
  static constexpr config::SSHMonitor kAll{true, true, true};
  // Small, so that the full-queue tests can fill it with a few puts.
  static constexpr size_t kQueueCapacity = 10;

  // Empties the queue, so a later call returns just the alerts raised since. The size is asked
  // before each Take, and an empty queue gives an empty vector.
  std::vector<Alert> TakeAlerts() {
    std::vector<Alert> alerts;
    while (queue.size() > 0) alerts.push_back(queue.Take());
    return alerts;
  }

 private:
  // A copy owned by the fixture, since the monitor and the root rule both keep its address.
  config::SSHMonitor settings_;
  test::FakePacing pacing_;
  int pauses_ = 0;
  int clock_reads_ = 0;
  // The output is declared further down and not yet constructed at this point, so nothing but its
  // address may be used here.
  Reporter reporter_{&output};

 public:
  test::RecordingOutput output;
  test::FakeJournal journal;
  std::string open_error;
  AlertQueue queue{kQueueCapacity};
  // Starts without any rules set; a test may Set it again between logins, and the next login is
  // judged by the new rules.
  KnownSourcesSlot known;
  test::FakeState state;
  SeenSources seen{&state, &pacing_, &reporter_};
  // Null unless a test sets it before Start; then it stands for what the journal already held when
  // the monitor first started.
  std::unique_ptr<test::FakeJournal> history;

 private:
  // Declared after the journal, the pacing and the state, whose addresses it takes. Moving it
  // above them would change the order in which they are constructed and destroyed.
  LocalSource source_;
  RootLoginRule root_rule_{&settings_};
  KnownSourcesRule known_rule_{&known};
  SeenSourcesRule seen_rule_{&seen, &reporter_};

 public:
  // Declared last and so destroyed first, while the queue, the source and the rules that it points
  // to still exist.
  std::unique_ptr<SSHMonitor> monitor;
};

TEST(SSHMonitor, StartFollowsTheJournalUntilStop) {
  Monitoring m({{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2")},
                {Step::kQuiet}},
               1);
  // Start runs on this thread and returns because the quiet step leads to a pause, in which the
  // fixture calls Stop. Without that the test would hang.
  ASSERT_TRUE(m.monitor->Start().ok());
  EXPECT_EQ(m.output.Log(),
            "启动SSH监控...\n"
            "SSH登录事件: 用户=alice, 来源IP=192.0.2.9, 方式=password\n"
            "停止SSH监控...\n");
  // The card is recorded apart from the log text, which is why the log above does not show it.
  EXPECT_NE(m.output.Card().find("用户: alice\n"), std::string::npos);
  EXPECT_EQ(m.journal.closes, 1);
}

TEST(SSHMonitor, AFailedStartReturnsItsCauseAndLeavesTheJournalOpen) {
  Monitoring m;
  // The seek to the end of the journal fails with "no tail", and the error that Start returns puts
  // the failed step in front of that cause.
  m.journal.fail_seek = true;
  EXPECT_EQ(m.monitor->Start().message(), "跳转到日志末尾失败: no tail");
  EXPECT_EQ(m.output.Log(), "启动SSH监控...\n");
  EXPECT_EQ(m.journal.closes, 0);
  // A second fixture for a failure one step earlier: the journal cannot be opened at all.
  Monitoring unloadable;
  unloadable.open_error = "unable to open a handle to the library";
  EXPECT_EQ(unloadable.monitor->Start().message(),
            "打开日志失败: unable to open a handle to the library");
}

TEST(SSHMonitor, StopBeforeStartStillRunsTheStartSequenceAndReadsWhatIsThere) {
  Monitoring m({{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2")}});
  ASSERT_TRUE(m.monitor->Stop().ok());
  // A deadline of now makes this a plain question that does not wait. The answer is no, as a
  // request to stop is not yet a stopped monitor.
  EXPECT_FALSE(m.monitor->WaitStopped(std::chrono::steady_clock::now()));
  // No pause would stop this monitor, so Start returns only because the earlier Stop is
  // remembered. The entry already in the journal is still handled before it does.
  ASSERT_TRUE(m.monitor->Start().ok());
  EXPECT_TRUE(m.monitor->WaitStopped(std::chrono::steady_clock::now()));
  EXPECT_TRUE(m.journal.positioned);
  EXPECT_EQ(m.output.CardLines().size(), 10u);
  // The stop line comes first, as it is logged when Stop is called and not when following ends. It
  // is not repeated at the end.
  EXPECT_EQ(m.output.Log(),
            "停止SSH监控...\n启动SSH监控...\n"
            "SSH登录事件: 用户=alice, 来源IP=192.0.2.9, 方式=password\n");
  EXPECT_EQ(m.journal.closes, 1);
}

TEST(Handling, RootLoginGivesCardAlertAndSummaryInThatOrder) {
  Monitoring m;
  // Start was never called, so no clock reading was used before this entry and the numbers checked
  // below begin at 1.
  m.monitor->processLogEntry(
      Map(Login("Accepted publickey for root from 192.0.2.7 port 50022 ssh2")));
  const std::vector<Alert> alerts = m.TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  const Alert& a = alerts[0];
  EXPECT_EQ(a.Kind, AlertKind::kRootLogin);
  EXPECT_EQ(TextsOf(a).Message, "检测到来自192.0.2.7的root登录");
  ASSERT_NE(a.Data, nullptr);
  const SSHLoginEvent& e = *a.Data;
  // The host name and the PID do not occur in the message text; they come from the other fields of
  // the journal entry.
  EXPECT_EQ(e.Hostname, "web1");
  EXPECT_EQ(e.Username, "root");
  EXPECT_EQ(e.Method, "publickey");
  EXPECT_EQ(e.SourceIP, "192.0.2.7");
  EXPECT_EQ(e.Port, "50022");
  EXPECT_EQ(e.Service, "sshd");
  EXPECT_EQ(e.PID, "4321");
  EXPECT_EQ(e.Message, "Accepted publickey for root from 192.0.2.7 port 50022 ssh2");
  // The event's time is the clock's reading as it was built; the alert takes
  // a reading of its own.
  ExpectReading(e.Timestamp, 1);
  ExpectReading(a.Timestamp, 2);
  const auto lines = m.output.Lines();
  // The alert is no line of output at this stage: it went into the queue between the card and the
  // summary.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].kind, LineKind::kLoginCard);
  EXPECT_EQ(lines[0].event, a.Data.get());  // the alert shares the event itself
  EXPECT_EQ(lines[0].card[1], "时间: 2024-03-05 01:05:03\n");
  EXPECT_EQ(lines[1].kind, LineKind::kLoginSummary);
  EXPECT_EQ(lines[1].text, "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey");
}

TEST(Handling, AKnownLoginIsMarkedWithItsRuleAndTheRulesInEffectAreReadForEachLogin) {
  Monitoring m;
  const std::string key = "SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y";
  std::vector<RuleProblem> problems;
  m.known.Set(KnownSources::Parse("/etc/tarnwick/known-sources",
                                  "root 192.0.2.0/24 " + key + "\nalice 192.0.2.0/24\n",
                                  &problems));
  const std::string from = " from 192.0.2.7 port 50022 ssh2";
  const struct {
    std::string message;
    // The file and line number of the rule that fits, or empty when none does.
    std::string rule;
  } kLogins[] = {
      {"Accepted publickey for root" + from + ": ED25519 " + key, "/etc/tarnwick/known-sources:1"},
      {"Accepted publickey for root" + from + ": ED25519 SHA256:x" + key.substr(8), ""},
      {"Accepted password for root" + from, ""},
      {"Accepted password for alice" + from, "/etc/tarnwick/known-sources:2"},
      {"Accepted password for alice from 192.0.3.7 port 22", ""},
  };
  for (const auto& login : kLogins) {
    m.monitor->processLogEntry(Map(Login(login.message)));
  }
  std::vector<std::string> rules;
  for (const auto& line : m.output.Lines()) {
    // A login also records its card; the rule is read from the summary so that each login counts
    // once.
    if (line.kind == LineKind::kLoginSummary) {
      const auto rule = line.fields.find("KNOWN_RULE");
      rules.push_back(rule == line.fields.end() ? "" : rule->second);
    }
  }
  // Fatal, because the loop below uses the same index for both lists.
  ASSERT_EQ(rules.size(), std::size(kLogins));
  for (size_t i = 0; i < rules.size(); ++i) EXPECT_EQ(rules[i], kLogins[i].rule) << i;
  EXPECT_EQ(m.TakeAlerts().size(), 3u);  // root alerts, known or not
  m.known.Set(KnownSources::Parse("f", "", &problems));
  // The same message that rule 1 marked a moment ago. The rules are now empty, so the mark must be
  // gone.
  m.monitor->processLogEntry(Map(Login(kLogins[0].message)));
  const std::vector<Alert> alerts = m.TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Data->RuleValue("KNOWN_RULE"), "");
  EXPECT_FALSE(alerts[0].Data->Known);
}

TEST(Handling, ALoginFromANetworkNeverSeenForItsUserIsANewSourceAlertOnce) {
  Monitoring m({}, -1, Monitoring::kAll, true);
  // A memory that exists but is empty: this is no first start, so nothing is learned quietly and
  // each new source raises its alert.
  m.state.seen = "";
  // Start does not run in this test, so the remembered sources are loaded by hand before the first
  // login.
  ASSERT_TRUE(m.seen.Load());
  std::vector<RuleProblem> problems;
  m.known.Set(KnownSources::Parse("k", "carol 192.0.2.0/24\n", &problems));
  const struct {
    const char* user;
    const char* address;
    const char* alert;  // empty: none
    bool first_seen;
  } kLogins[] = {
      {"alice", "192.0.2.9", "检测到用户alice首次从192.0.2.0/24(192.0.2.9)登录", true},
      {"alice", "192.0.2.200", "", false},
      {"alice", "198.51.100.1", "检测到用户alice首次从198.51.100.0/24(198.51.100.1)登录", true},
      {"bob", "192.0.2.9", "检测到用户bob首次从192.0.2.0/24(192.0.2.9)登录", true},
      {"alice", "2001:db8:1:2::5", "检测到用户alice首次从2001:db8:1:2::/64(2001:db8:1:2::5)登录",
       true},
      {"alice", "2001:db8:1:2:ffff::1", "", false},
      {"carol", "192.0.2.9", "", false},  // known: no alert, yet seen
      {"root", "203.0.113.1", "检测到来自203.0.113.1的root登录", true},  // the root alert, marked
      {"root", "203.0.113.2", "检测到来自203.0.113.2的root登录", false},
  };
  for (const auto& login : kLogins) {
    SCOPED_TRACE(std::string(login.user) + " " + login.address);
    m.monitor->processLogEntry(Map(Login(std::string("Accepted password for ") + login.user +
                                         " from " + login.address + " port 22 ssh2")));
    // Emptied after each login, so the count checked next belongs to this row alone.
    const std::vector<Alert> alerts = m.TakeAlerts();
    ASSERT_EQ(alerts.size(), *login.alert == '\0' ? 0u : 1u);
    // The summary is the last line a login writes, so the end of the record belongs to this row.
    const auto summary = m.output.Lines().back();
    EXPECT_EQ(summary.fields.count("FIRST_SEEN"), login.first_seen ? 1u : 0u);
    if (alerts.empty()) continue;
    EXPECT_EQ(TextsOf(alerts[0]).Message, login.alert);
    EXPECT_EQ(alerts[0].Data->RuleValue("FIRST_SEEN") == "1", login.first_seen);
    // A root login keeps its own kind of alert even from a new network; it just carries the mark.
    if (std::string(login.user) != "root") {
      EXPECT_EQ(alerts[0].Kind, AlertKind::kNewSource);
      EXPECT_EQ(TextsOf(alerts[0]).Type, "SSH_NEW_SOURCE");
      EXPECT_EQ(TextsOf(alerts[0]).Level, "MEDIUM");
    }
  }
  // The last login came from a network already seen. Its summary names the network all the same,
  // without FIRST_SEEN.
  EXPECT_EQ(m.output.Lines().back().fields.at("SOURCE_NETWORK"), "203.0.113.0/24");

  // The alert line, in the form of every alert.
  Monitoring again({}, -1, Monitoring::kAll, true);
  again.state.seen = "";
  ASSERT_TRUE(again.seen.Load());
  again.monitor->processLogEntry(Map(Login("Accepted password for dave from 192.0.2.9 port 22")));
  const std::vector<Alert> alerts = again.TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  // A separate recording, so the text below is the alert line alone, without the summary of the
  // login.
  test::RecordingOutput written;
  Reporter(&written).AlertLine(alerts[0]);
  // A new fixture starts its clock again: the event has Reading(1), shown as 01:05:03 and m=+1,
  // and the alert has Reading(2), shown as 01:05:04.
  EXPECT_EQ(written.Log(),
            "[告警] 类型: SSH_NEW_SOURCE | 级别: MEDIUM | 时间: 2024-03-05T01:05:04Z | "
            "消息: 检测到用户dave首次从192.0.2.0/24(192.0.2.9)登录 | 数据: "
            "&{Timestamp:2024-03-05 01:05:03.123456789 +0000 UTC m=+1.000000000 Hostname:web1 "
            "Username:dave Method:password SourceIP:192.0.2.9 Port:22 Service:sshd PID:4321 "
            "Message:Accepted password for dave from 192.0.2.9 port 22}\n");
}

TEST(Handling, AFirstStartLearnsTheLoginsInTheJournalWithoutAlertingAndSaysHowMany) {
  Monitoring m(
      {{Step::kEntry, Login("Accepted password for alice from 192.0.2.77 port 22 ssh2"), "c1", 1},
       {Step::kEntry, Login("Accepted password for bob from 192.0.2.77 port 22 ssh2"), "c2", 2},
       {Step::kQuiet}},
      1, Monitoring::kAll, true);
  m.history = std::make_unique<test::FakeJournal>(std::deque<Step>{
      {Step::kEntry, Login("Accepted password for alice from 192.0.2.1 port 22 ssh2")},
      {Step::kEntry, Login("Accepted publickey for root from 10.0.0.1 port 22 ssh2")},
      {Step::kEntry, Login("Accepted password for alice from 192.0.2.2 port 22 ssh2")},
      {Step::kEntry, Login("Failed password for carol from 192.0.2.3 port 22 ssh2")},
      {Step::kEntry, Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}})},
  });
  ASSERT_TRUE(m.monitor->Start().ok());
  EXPECT_EQ(m.history->closes, 1);
  EXPECT_EQ(m.output.Log(),
            "启动SSH监控...\n"
            "首次启动: 从日志中已有的SSH登录学习了2个(用户, 来源网络)组合, 不告警\n"
            "SSH登录事件: 用户=alice, 来源IP=192.0.2.77, 方式=password\n"
            "SSH登录事件: 用户=bob, 来源IP=192.0.2.77, 方式=password\n"
            "停止SSH监控...\n");
  const std::vector<Alert> alerts = m.TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(TextsOf(alerts[0]).Message, "检测到用户bob首次从192.0.2.0/24(192.0.2.77)登录");
  // bob's alert was never written: bob is not kept, and the position stays before him.
  EXPECT_EQ(m.state.seen, "root 10.0.0.0/24\nalice 192.0.2.0/24\n");
  // Fatal, since the next line reads through the optional.
  ASSERT_TRUE(m.state.position.has_value());
  EXPECT_EQ(m.state.position->cursor, "c1");
}

TEST(Handling, AFirstStartFollowsOnRightAfterTheLastLoginItLearned) {
  // The journal as the follower opens it after the learning: the step past
  // the last entry learned lands on it, and then on a login that came while
  // the past was read, which is shown.
  Monitoring m(
      {{Step::kEntry, Login("Accepted password for alice from 192.0.2.1 port 22 ssh2"), "c2", 2},
       {Step::kEntry, Login("Accepted publickey for root from 192.0.2.9 port 22 ssh2"), "c3", 3},
       {Step::kQuiet}},
      1, Monitoring::kAll, true);
  // The last entry here has the cursor c2, which is where the follower must resume in the live
  // journal.
  m.history = std::make_unique<test::FakeJournal>(std::deque<Step>{
      {Step::kEntry, Login("Accepted password for alice from 192.0.2.1 port 22 ssh2"), "c1", 1},
      {Step::kEntry, Login("Accepted password for alice from 192.0.2.1 port 22 ssh2"), "c2", 2},
  });
  ASSERT_TRUE(m.monitor->Start().ok());
  EXPECT_EQ(m.journal.calls.back(), "seek cursor c2");  // not the tail, which would pass c3 over
  const std::vector<Alert> alerts = m.TakeAlerts();
  // Alice's entry at c2 was already learned and is stepped over, so root's login at c3 is the
  // first one handled live.
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(TextsOf(alerts[0]).Message, "检测到来自192.0.2.9的root登录");
  EXPECT_EQ(m.output.Log(),
            "启动SSH监控...\n"
            "首次启动: 从日志中已有的SSH登录学习了1个(用户, 来源网络)组合, 不告警\n"
            "SSH登录事件: 用户=root, 来源IP=192.0.2.9, 方式=publickey\n"
            "停止SSH监控...\n");
}

TEST(Handling, SettingsAndUserDecideCardAndAlert) {
  // The user name is compared whole and with its case: "Root", "root2" and "roo" get a card but no
  // root alert. Card and alert are switched independently of each other.
  static const struct {
    const char* user;
    bool display, alert;
    bool card_expected;
    size_t alerts_expected;
  } kCases[] = {
      {"root", true, true, true, 1},     {"Root", true, true, true, 0},
      {"root2", true, true, true, 0},    {"roo", true, true, true, 0},
      {"root", false, true, false, 1},   {"root", true, false, true, 0},
      {"alice", false, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + (c.display ? " display" : "") + (c.alert ? " alert" : ""));
    Monitoring m({}, -1, {true, c.display, c.alert});
    const std::string user = c.user;
    m.monitor->processLogEntry(
        Map(Login("Accepted password for " + user + " from 10.0.0.1 port 22")));
    EXPECT_EQ(!m.output.CardLines().empty(), c.card_expected);
    EXPECT_EQ(m.TakeAlerts().size(), c.alerts_expected);
    // The summary is logged whatever the settings say, even in the last row with both switched
    // off.
    EXPECT_EQ(m.output.Log(), "SSH登录事件: 用户=" + user + ", 来源IP=10.0.0.1, 方式=password\n");
  }
}

TEST(Handling, ANoticeGivesOnlyAnAlertAndOtherEntriesNothing) {
  Monitoring m;
  m.monitor->processLogEntry(
      Map(Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "25002"}})));
  // Of the three entries only the first gives an alert: this one is about another unit, and the
  // next is a failed login.
  m.monitor->processLogEntry(Map(Notice({{"OBJECT_SYSTEMD_UNIT", "cron.service"}})));
  m.monitor->processLogEntry(Map(Login("Failed password for root from 192.0.2.7 port 22 ssh2")));
  EXPECT_TRUE(m.output.Lines().empty());
  const std::vector<Alert> alerts = m.TakeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Kind, AlertKind::kLogSuppressed);
  EXPECT_EQ(TextsOf(alerts[0]).Message, "journald丢弃了ssh.service的25002条日志");
  // A notice belongs to no login, so readers of the queue must expect a null event.
  EXPECT_EQ(alerts[0].Data, nullptr);
  // The first reading of the clock, as a notice builds no event that would take one before the
  // alert.
  ExpectReading(alerts[0].Timestamp, 1);
}

// Fills `queue` with old alerts: journald dropped lines of "old.service".
void Fill(AlertQueue* queue) {
  // Exactly as many puts as the queue holds; one more would wait for room, on the test's own
  // thread.
  for (size_t i = 0; i < Monitoring::kQueueCapacity; ++i) {
    queue->Put(LogSuppressedAlert("old.service", std::nullopt, Reading(0)));
  }
}

bool IsOld(const Alert& alert) { return alert.DroppedUnit == "old.service"; }

// Takes the old alerts but the first, which the test took.
void TakeTheRestOfTheOld(AlertQueue* queue) {
  // Starts at 1 for the alert already taken, so nine are taken of ten. An alert put in meanwhile
  // is then next in line.
  for (size_t i = 1; i < Monitoring::kQueueCapacity; ++i) EXPECT_TRUE(IsOld(queue->Take()));
}

TEST(FullQueue, FollowerWaitsForRoomAndLogsTheSummaryOnlyAfterThePut) {
  Monitoring m;
  Fill(&m.queue);
  const journal::EntryFields map =
      Map({{"MESSAGE", "Accepted publickey for root from 192.0.2.7 port 1 ssh2"}});
  // Needs a thread of its own: the put waits until the test takes an alert, which it could not do
  // from inside the call.
  std::thread follower([&] { m.monitor->processLogEntry(map); });
  while (m.queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  // The card is out, the alert waits for room, the summary is not logged yet.
  EXPECT_NE(m.output.Card().find("用户: root"), std::string::npos);
  // Checked while the put is known to be waiting, so a summary logged before the put would show up
  // here.
  EXPECT_EQ(m.output.Log(), "");
  EXPECT_TRUE(IsOld(m.queue.Take()));
  // The summary is written after the put returns, so the log may be read only once the thread has
  // ended.
  follower.join();
  EXPECT_EQ(m.output.Log(), "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey\n");
  // One old alert out and one new one in: the queue is full again, and nothing was dropped to make
  // room.
  EXPECT_EQ(m.queue.size(), Monitoring::kQueueCapacity);
  TakeTheRestOfTheOld(&m.queue);
  EXPECT_EQ(m.queue.Take().Kind, AlertKind::kRootLogin);
}

TEST(FullQueue, NoticeAlertWaitsForRoomToo) {
  Monitoring m;
  Fill(&m.queue);
  const journal::EntryFields map =
      Map(Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "8"}}));
  std::thread follower([&] { m.monitor->processLogEntry(map); });
  while (m.queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  EXPECT_TRUE(IsOld(m.queue.Take()));
  // Joined before the old alerts are taken, so the new alert is certain to be in the queue behind
  // them.
  follower.join();
  TakeTheRestOfTheOld(&m.queue);
  // Nine old alerts came out first, so the notice kept its place at the end and was not lost while
  // it waited.
  EXPECT_EQ(TextsOf(m.queue.Take()).Message, "journald丢弃了ssh.service的8条日志");
}

}  // namespace
}  // namespace tarnwick::monitor
