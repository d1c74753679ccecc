#include "internal/monitor/rules/login_after_failures.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/follow/local_source.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/rules/login_after_failures_rule.h"
#include "internal/monitor/rules/root_login.h"
#include "internal/monitor/ssh_monitor.h"
#include "tests/fake_journal.h"
#include "tests/fake_pacing.h"
#include "tests/fake_state.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

// 2024-03-05 01:00:00 UTC.
constexpr int64_t kStart = 1'709'600'400;

base::TimePoint At(int64_t seconds) { return {kStart + seconds, 0, absl::UTCTimeZone(), 0}; }

struct Attempt {
  std::string address;
  int64_t at = 0;  // seconds from kStart
  std::string pid = "100";
  FailureForm form = FailureForm::kFailedMethod;
  std::string user = "admin";
  std::string host = {};
};

SSHFailure FailureOf(const Attempt& a) {
  return {.Timestamp = At(a.at),
          .SourceIP = a.address,
          .Username = a.user,
          .PID = a.pid,
          .Form = a.form,
          .SendingHost = a.host};
}

SSHLoginEvent LoginOf(const std::string& address, int64_t at, const std::string& user = "alice",
                      const std::string& host = {}) {
  SSHLoginEvent event;
  event.Timestamp = At(at);
  event.Username = user;
  event.SourceIP = address;
  event.SendingHost = host;
  return event;
}

// The rule over settings of its own, fed failures and then judging logins.
struct Judging {
  FailureRuleSlot settings;
  LoginAfterFailuresRule rule{&settings};

  void Fail(const std::vector<Attempt>& attempts) {
    for (const Attempt& a : attempts) rule.Failed(FailureOf(a));
  }
  Verdict Judge(const SSHLoginEvent& event, Verdict verdict = {}) {
    rule.Judge(event, &verdict);
    return verdict;
  }
};

// Five attempts of different connections from `address`, a minute apart from `from`.
std::vector<Attempt> Five(const std::string& address, int64_t from = 0) {
  std::vector<Attempt> five;
  for (int i = 0; i < 5; ++i) five.push_back({address, from + 60 * i, std::to_string(200 + i)});
  return five;
}

std::vector<Attempt> Four(const std::string& address) {
  std::vector<Attempt> four = Five(address);
  four.pop_back();
  return four;
}

TEST(LoginAfterFailures, ALoginAlertsWhenItsNetworksFailuresInTheWindowReachTheCount) {
  const struct {
    const char* what;
    std::vector<Attempt> failures;
    std::string login;  // at 300 s
    int alerts;         // FAILURES, 0 for none
  } cases[] = {
      {"five", Five("198.51.100.7"), "198.51.100.7", 5},
      {"four", Four("198.51.100.7"), "198.51.100.7", 0},
      {"the first is older than the window", Five("198.51.100.7", -360), "198.51.100.7", 0},
      {"the /24's other addresses",
       {{"198.51.100.1", 0, "1"},
        {"198.51.100.2", 10, "2"},
        {"198.51.100.3", 20, "3"},
        {"198.51.100.4", 30, "4"},
        {"198.51.100.5", 40, "5"}},
       "198.51.100.9",
       5},
      {"another /24", Five("198.51.101.7"), "198.51.100.7", 0},
      {"the /64 of IPv6",
       {{"2001:db8:1:2::1", 0, "1"},
        {"2001:db8:1:2::2", 10, "2"},
        {"2001:db8:1:2:ffff::3", 20, "3"},
        {"2001:db8:1:2::4", 30, "4"},
        {"fe80::1%eth0", 35, "9"},
        {"2001:db8:1:2::5", 40, "5"}},
       "2001:db8:1:2::99",
       5},
      {"another /64", Five("2001:db8:1:3::1"), "2001:db8:1:2::1", 0},
      {"IPv4-mapped is the same /24", Five("::ffff:198.51.100.3"), "198.51.100.7", 5},
      // PAM's line and sshd's own for each of four passwords on one
      // connection are four attempts, not eight.
      {"one connection's forms are not added up",
       {{"198.51.100.7", 0, "1", FailureForm::kPamFailure},
        {"198.51.100.7", 1, "1", FailureForm::kFailedMethod},
        {"198.51.100.7", 10, "1", FailureForm::kPamFailure},
        {"198.51.100.7", 11, "1", FailureForm::kFailedMethod},
        {"198.51.100.7", 20, "1", FailureForm::kPamFailure},
        {"198.51.100.7", 21, "1", FailureForm::kFailedMethod},
        {"198.51.100.7", 30, "1", FailureForm::kPamFailure},
        {"198.51.100.7", 31, "1", FailureForm::kFailedMethod},
        {"198.51.100.7", 32, "1", FailureForm::kClosedUnaccepted}},
       "198.51.100.7",
       0},
      // Three wrong answers over keyboard-interactive: PAM's error on the
      // connection, PAM's line from a child of another PID each time.
      {"PAM's line from a child is no attempt of its own",
       {{"198.51.100.7", 0, "1", FailureForm::kPamError},
        {"198.51.100.7", 1, "11", FailureForm::kPamFailure},
        {"198.51.100.7", 10, "1", FailureForm::kPamError},
        {"198.51.100.7", 11, "12", FailureForm::kPamFailure},
        {"198.51.100.7", 20, "1", FailureForm::kPamError},
        {"198.51.100.7", 21, "13", FailureForm::kPamFailure}},
       "198.51.100.7",
       0},
      {"the same PID of another host is another connection",
       {{"198.51.100.7", 0, "1", FailureForm::kFailedMethod, "a", "web1"},
        {"198.51.100.7", 1, "1", FailureForm::kFailedMethod, "a", "web2"},
        {"198.51.100.7", 2, "1", FailureForm::kFailedMethod, "a", "web3"},
        {"198.51.100.7", 3, "1", FailureForm::kFailedMethod, "a", "web4"},
        {"198.51.100.7", 4, "1", FailureForm::kFailedMethod, "a", "web5"}},
       "198.51.100.7",
       5},
      // A clock stepped back: the failures are stamped after the login, yet
      // came before it.
      {"failures stamped after the login", Five("198.51.100.7", 3600), "198.51.100.7", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Judging j;
    j.Fail(c.failures);
    const Verdict verdict = j.Judge(LoginOf(c.login, 300));
    if (c.alerts == 0) {
      EXPECT_FALSE(verdict.alert);
      EXPECT_TRUE(verdict.fields.empty());
      continue;
    }
    ASSERT_EQ(verdict.alert, AlertKind::kLoginAfterFailures);
    ASSERT_FALSE(verdict.fields.empty());
    EXPECT_EQ(verdict.fields[0].name, "FAILURES");
    EXPECT_EQ(verdict.fields[0].value, std::to_string(c.alerts));
  }
}

TEST(LoginAfterFailures, TheRunsValuesAndItIsCountedOnce) {
  Judging j;
  j.Fail({{"198.51.100.1", 0, "1", FailureForm::kInvalidUser, "oracle"},
          {"198.51.100.1", 5, "1", FailureForm::kFailedMethod, "oracle"},
          {"198.51.100.2", 30, "2", FailureForm::kFailedMethod, "admin"},
          {"198.51.100.2", 31, "2", FailureForm::kFailedMethod, "admin"},
          {"198.51.100.3", 60, "3", FailureForm::kFailedMethod, "test"},
          {"198.51.100.3", 61, "3", FailureForm::kFailedMethod, "admin"}});
  const Verdict first = j.Judge(LoginOf("198.51.100.9", 120));
  EXPECT_EQ(first.alert, AlertKind::kLoginAfterFailures);
  std::string fields;
  for (const RuleField& field : first.fields) {
    fields += std::string(field.name) + "=" + field.value + " ";
  }
  // The invalid user and its failed password are one attempt.
  EXPECT_EQ(fields, "FAILURES=5 FAILURE_ADDRESSES=3 FAILURE_USERS=3 FIRST_FAILURE_USEC=" +
                        std::to_string(kStart * 1'000'000) + " ");
  // The run is spent: the next login from there needs a new one.
  EXPECT_FALSE(j.Judge(LoginOf("198.51.100.9", 121)).alert);
  j.Fail(Five("198.51.100.4", 200));
  EXPECT_EQ(j.Judge(LoginOf("198.51.100.9", 500)).alert, AlertKind::kLoginAfterFailures);
  EXPECT_EQ(j.rule.runs().records(), 0u);
}

TEST(LoginAfterFailures, ALoginWithoutARunTakesOnlyItsOwnAddressesMistypesAway) {
  Judging j;
  // An admin mistypes twice and gets in; a guesser beside them goes on.
  j.Fail({{"198.51.100.20", 0, "1"}, {"198.51.100.20", 5, "1"}});
  j.Fail({{"198.51.100.66", 10, "2"}, {"198.51.100.66", 20, "3"}});
  EXPECT_FALSE(j.Judge(LoginOf("198.51.100.20", 30, "admin")).alert);
  j.Fail({{"198.51.100.66", 40, "4"}, {"198.51.100.66", 50, "5"}});
  EXPECT_FALSE(j.Judge(LoginOf("198.51.100.20", 55, "admin")).alert);  // 4: not yet
  j.Fail({{"198.51.100.66", 60, "6"}});
  const Verdict verdict = j.Judge(LoginOf("198.51.100.66", 70, "oracle"));
  EXPECT_EQ(verdict.alert, AlertKind::kLoginAfterFailures);
  EXPECT_EQ(verdict.fields[0].value, "5");
}

TEST(LoginAfterFailures, RootKeepsItsAlertAndAKnownSourceQuietsNothing) {
  Judging j;
  j.Fail(Five("198.51.100.7"));
  Verdict root;
  root.alert = AlertKind::kRootLogin;
  root.known = true;
  root.fields.push_back({"KNOWN_RULE", "/etc/tarnwick/known-sources:3"});
  const Verdict judged = j.Judge(LoginOf("198.51.100.7", 300, "root"), root);
  EXPECT_EQ(judged.alert, AlertKind::kRootLogin);
  EXPECT_FALSE(judged.known);  // the root alert keeps its priority, not a notice's
  ASSERT_GE(judged.fields.size(), 2u);
  EXPECT_EQ(judged.fields[0].name, "KNOWN_RULE");
  EXPECT_EQ(judged.fields[1].name, "FAILURES");

  j.Fail(Five("198.51.100.7", 400));
  Verdict known;
  known.known = true;
  const Verdict alice = j.Judge(LoginOf("198.51.100.7", 700), known);
  EXPECT_EQ(alice.alert, AlertKind::kLoginAfterFailures);
  EXPECT_FALSE(alice.known);
}

TEST(LoginAfterFailures, ACollectorsHostsAddUpAndAreNamed) {
  Judging j;
  for (int host = 9; host >= 1; --host) {
    j.Fail({{"198.51.100." + std::to_string(host), host, "700", FailureForm::kFailedMethod, "admin",
             "web" + std::to_string(host)}});
  }
  const Verdict verdict = j.Judge(LoginOf("198.51.100.50", 60, "admin", "db1"));
  EXPECT_EQ(verdict.alert, AlertKind::kLoginAfterFailures);
  ASSERT_EQ(verdict.fields.size(), 5u);
  EXPECT_EQ(verdict.fields[0].value, "9");
  EXPECT_EQ(verdict.fields[4].name, "FAILURE_HOSTS");
  EXPECT_EQ(verdict.fields[4].value, "web1,web2,web3,web4,web5,web6,web7,web8,web9");
}

TEST(LoginAfterFailures, AFailureNotAfterTheNewestOfItsBootIsCountedOnce) {
  Judging j;
  std::deque<Attempt> attempts;  // what the failures' views show, while they are told
  const auto failure = [&attempts](const char* boot, uint64_t monotonic, const std::string& pid) {
    SSHFailure f = FailureOf(
        attempts.emplace_back(Attempt{"198.51.100.7", static_cast<int64_t>(monotonic), pid}));
    f.Boot = boot;
    f.MonotonicUsec = monotonic;
    return f;
  };
  // Read back at the start, then read again by the loop (or sent again by an
  // uploader): the second reading is passed over, whatever its time says.
  for (int round = 0; round < 2; ++round) {
    for (uint64_t m = 1; m <= 4; ++m) j.rule.Failed(failure("b1", m, std::to_string(m)));
  }
  EXPECT_EQ(j.rule.runs().records(), 4u);
  j.rule.Failed(failure("b1", 4, "40"));  // the same time as the newest: the same entry
  EXPECT_EQ(j.rule.runs().records(), 4u);
  j.rule.Failed(failure("b2", 1, "41"));  // another boot: its own order
  EXPECT_EQ(j.rule.runs().records(), 5u);
  EXPECT_EQ(j.Judge(LoginOf("198.51.100.7", 10)).fields[0].value, "5");
}

TEST(LoginAfterFailures, ThePlacesAreBoundedAndTheLeastRecentlyFailingGoFirst) {
  Judging j;
  j.settings.Set({.failures = 1, .window = std::chrono::seconds(600)});
  const auto address = [](size_t n) {
    return std::to_string(10 + n / 65'536) + "." + std::to_string(n / 256 % 256) + "." +
           std::to_string(n % 256) + ".1";
  };
  for (size_t n = 0; n <= FailureRuns::kPlaces; ++n) {
    j.Fail({{address(n), 1, std::to_string(n)}});
    if (n == 5) j.Fail({{address(0), 2, "again"}});  // the first fails again: recent now
  }
  EXPECT_EQ(j.rule.runs().places(), FailureRuns::kPlaces);
  EXPECT_FALSE(j.Judge(LoginOf(address(1), 3)).alert);  // out
  EXPECT_TRUE(j.Judge(LoginOf(address(0), 3)).alert);
  EXPECT_TRUE(j.Judge(LoginOf(address(FailureRuns::kPlaces), 3)).alert);
}

TEST(LoginAfterFailures, OffRaisesNothingAndKeepsNothing) {
  Judging j;
  j.settings.Set({.failures = 0});
  j.Fail(Five("198.51.100.7"));
  EXPECT_EQ(j.rule.runs().records(), 0u);
  EXPECT_FALSE(j.Judge(LoginOf("198.51.100.7", 300)).alert);
  EXPECT_EQ(j.rule.Recalls().count(), 0);
  j.settings.Set({});
  EXPECT_EQ(j.rule.Recalls(), std::chrono::minutes(10));
}

TEST(FailureRuleFile, EachLineSetsOneValueOrIsAProblem) {
  const struct {
    const char* text;
    FailureRuleSettings want;
    std::vector<std::string> problems;  // "<line>: <what>"
  } cases[] = {
      {"", {}, {}},
      {"# defaults\n\n", {5, std::chrono::seconds(600)}, {}},
      {"failures 3\nwindow 90s # comment\n", {3, std::chrono::seconds(90)}, {}},
      {"window 2h\nfailures 1000\n", {1000, std::chrono::hours(2)}, {}},
      {"failures off\nwindow 24h\n", {0, std::chrono::hours(24)}, {}},
      {"\twindow\t15m\r\n", {5, std::chrono::minutes(15)}, {}},
      {"failures 0\nfailures 1001\nfailures -1\nfailures five\n",
       {},
       {"1: failures: not a number from 1 to 1000, nor off: 1 bytes",
        "2: failures: not a number from 1 to 1000, nor off: 4 bytes",
        "3: failures: not a number from 1 to 1000, nor off: 2 bytes",
        "4: failures: not a number from 1 to 1000, nor off: 4 bytes"}},
      {"window 0s\nwindow 25h\nwindow 10\nwindow 10d\nwindow m\nwindow 1441m\n",
       {},
       {"1: window: not a time from 1s to 24h (a number and s, m or h): 2 bytes",
        "2: window: not a time from 1s to 24h (a number and s, m or h): 3 bytes",
        "3: window: not a time from 1s to 24h (a number and s, m or h): 2 bytes",
        "4: window: not a time from 1s to 24h (a number and s, m or h): 3 bytes",
        "5: window: not a time from 1s to 24h (a number and s, m or h): 1 bytes",
        "6: window: not a time from 1s to 24h (a number and s, m or h): 5 bytes"}},
      {"failures 3 4\nthreshold 5\nfailures 7\n",
       {7, std::chrono::seconds(600)},
       {"1: expected SETTING VALUE, found 3 words",
        "2: not a setting (failures, window): 9 bytes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<RuleProblem> problems;
    EXPECT_EQ(ParseFailureRule(c.text, &problems), c.want);
    std::vector<std::string> said;
    for (const RuleProblem& p : problems) said.push_back(std::to_string(p.line) + ": " + p.what);
    EXPECT_EQ(said, c.problems);
  }
  EXPECT_EQ((FailureRuleSettings{5, std::chrono::minutes(10)}.Text()), "10m内5次失败");
  EXPECT_EQ((FailureRuleSettings{3, std::chrono::seconds(90)}.Text()), "90s内3次失败");
  EXPECT_EQ((FailureRuleSettings{3, std::chrono::hours(2)}.Text()), "2h内3次失败");
  EXPECT_EQ((FailureRuleSettings{0, std::chrono::hours(2)}.Text()), "已关闭");
}

// The daemon's rules over a scripted local journal whose place was saved at
// `saved`: the first open (the read back at the start) gets `recalled`, the
// loop's gets `live`, which starts with the saved entry, as the seek to it
// finds it. Every entry is one stored before the start, so its time is its
// own. The monitor stops at the first quiet poll.
class Restarted {
 public:
  Restarted(std::deque<test::Step> recalled, std::deque<test::Step> live,
            const journal::Position& saved)
      : recalled_(std::move(recalled)),
        live_(std::move(live)),
        source_(
            [this](std::unique_ptr<journal::Reader>* out) {
              *out = std::make_unique<test::Lent>(opens_++ == 0 ? &recalled_ : &live_);
              return base::Status::OK();
            },
            &pacing_, &state_) {
    state_.position = saved;
    pacing_.on_pause = [this] { EXPECT_TRUE(monitor_->Stop().ok()); };
    MonitorSeams seams;
    seams.source = &source_;
    seams.pacing = &pacing_;
    seams.reporter = &reporter_;
    seams.now = [] { return At(86'400); };
    seams.rules = {&root_rule_, &failure_rule_};
    monitor_ = NewSSHMonitor(&kSettings, &queue_, std::move(seams));
  }

  // Runs the monitor to its stop; the alerts it raised.
  std::vector<Alert> Run() {
    EXPECT_TRUE(monitor_->Start().ok());
    std::vector<Alert> alerts;
    while (queue_.size() > 0) alerts.push_back(queue_.Take());
    return alerts;
  }
  uint64_t sought_usec() const { return recalled_.sought_usec; }

 private:
  static constexpr config::SSHMonitor kSettings{true, false, true};
  test::FakeJournal recalled_;
  test::FakeJournal live_;
  int opens_ = 0;
  test::FakePacing pacing_;
  test::FakeState state_;
  test::RecordingOutput output_;
  Reporter reporter_{&output_};
  AlertQueue queue_{10'000};
  LocalSource source_;
  RootLoginRule root_rule_{&kSettings};
  FailureRuleSlot failure_settings_;
  LoginAfterFailuresRule failure_rule_{&failure_settings_};
  std::unique_ptr<SSHMonitor> monitor_;
};

// Entry `n` of boot "b1" at `seconds` from kStart (its real and monotonic
// time), as sshd logs it.
test::Step Entry(int n, int64_t seconds, const std::string& message, const std::string& pid) {
  const uint64_t usec = static_cast<uint64_t>(kStart + seconds) * 1'000'000;
  return {test::Step::kEntry, test::Login(message, pid),
          "s=1;i=" + std::to_string(n) + ";b=b1;m=" + std::to_string(usec) + ";t=0;x=0", usec};
}
test::Step FailedPassword(int n, int64_t seconds, const std::string& user,
                          const std::string& address, const std::string& pid) {
  return Entry(n, seconds, "Failed password for " + user + " from " + address + " port 22 ssh2",
               pid);
}
test::Step Accepted(int n, int64_t seconds, const std::string& user, const std::string& address) {
  return Entry(n, seconds, "Accepted password for " + user + " from " + address + " port 22 ssh2",
               "9" + std::to_string(n));
}

// A restart in the middle of a run: the failures before the saved place are
// read back from the journal, those after it come from the loop, and an
// entry read twice (the saved one, a re-read) counts once.
TEST(LoginAfterFailures, ARestartInTheMiddleOfARunLosesNoneOfItsFailuresAndCountsNoneTwice) {
  const test::Step f1 = FailedPassword(1, 0, "admin", "198.51.100.7", "1");
  const test::Step f2 = FailedPassword(2, 10, "admin", "198.51.100.7", "2");
  const test::Step f3 = FailedPassword(3, 20, "oracle", "198.51.100.8", "3");
  const test::Step f4 = FailedPassword(4, 30, "admin", "198.51.100.7", "4");
  const test::Step f5 = FailedPassword(5, 40, "admin", "198.51.100.7", "5");
  const test::Step old = FailedPassword(0, -3600, "admin", "198.51.100.7", "0");
  Restarted r({old, f1, f2, f3, f4, f5}, {f3, f2, f4, f5, Accepted(6, 50, "alice", "198.51.100.9")},
              {f3.cursor, f3.usec, f3.usec});
  const std::vector<Alert> alerts = r.Run();
  // From the window and the clock slack before the start.
  EXPECT_EQ(r.sought_usec(), static_cast<uint64_t>(kStart + 86'400 - 600 - 900) * 1'000'000);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Kind, AlertKind::kLoginAfterFailures);
  EXPECT_EQ(TextsOf(alerts[0]).Message, "检测到用户alice在5次失败后从198.51.100.9登录");
  EXPECT_EQ(alerts[0].Data->RuleValue("FAILURES"), "5");
  EXPECT_EQ(alerts[0].Data->RuleValue("FAILURE_ADDRESSES"), "2");
  EXPECT_EQ(alerts[0].Data->RuleValue("FAILURE_USERS"), "2");
  EXPECT_EQ(alerts[0].Data->RuleValue("FIRST_FAILURE_USEC"), std::to_string(f1.usec));
}

// A run that alerted before the restart is spent after it too: the read
// back hands the rule the login that ended it.
TEST(LoginAfterFailures, ARunSpentBeforeARestartIsSpentAfterIt) {
  std::deque<test::Step> before;
  for (int n = 1; n <= 5; ++n) {
    before.push_back(FailedPassword(n, n, "admin", "198.51.100.7", std::to_string(n)));
  }
  const test::Step login = Accepted(6, 10, "alice", "198.51.100.7");
  before.push_back(login);
  Restarted r(before, {login, Accepted(7, 20, "alice", "198.51.100.7")},
              {login.cursor, login.usec, login.usec});
  EXPECT_TRUE(r.Run().empty());
}

// The replay: an hour of a brute force from 50 addresses of three /24
// networks (2,000 failed passwords, each told by PAM too, six to a
// connection), with one login after 30 of them from an address that had
// none of its own; a slow spray (one failure a minute against 40 user
// names, then a login); a day of 500 logins of 20 admins from their
// office's /24, among which they mistype once or twice. Every login after
// failures alerts, no other does.
TEST(LoginAfterFailures, AReplayAlertsEveryLoginAfterFailuresAndNoOther) {
  std::deque<test::Step> day;
  int n = 0;
  const auto pam = [&n](int64_t at, const std::string& address, const std::string& pid) {
    return Entry(++n, at,
                 "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh "
                 "ruser= rhost=" +
                     address,
                 pid);
  };
  std::vector<std::pair<int64_t, test::Step>> timed;  // sorted below
  std::set<std::string> after_failures;               // the cursors of the logins that must alert
  // The brute force, from 10:00.
  const int64_t brute = 10 * 3600;
  for (int i = 0; i < 2000; ++i) {
    const int64_t at = brute + i * 3600 / 2000;
    const std::string address =
        "198.18." + std::to_string(10 + i % 3) + "." + std::to_string(1 + i % 50);
    const std::string pid = std::to_string(10'000 + i / 6);
    timed.push_back({at, pam(at, address, pid)});
    timed.push_back({at, FailedPassword(++n, at, "root", address, pid)});
    if (i == 29) {
      const test::Step login = Accepted(++n, at + 1, "deploy", "198.18.10.200");
      after_failures.insert(login.cursor);
      timed.push_back({at + 1, login});
    }
  }
  // The slow spray, from 14:00, from a network of its own.
  const int64_t spray = 14 * 3600;
  for (int i = 0; i < 40; ++i) {
    timed.push_back({spray + 60 * i, FailedPassword(++n, spray + 60 * i, "user" + std::to_string(i),
                                                    "198.19.7.7", std::to_string(20'000 + i))});
  }
  const test::Step sprayed = Accepted(++n, spray + 60 * 40, "user39", "198.19.7.7");
  after_failures.insert(sprayed.cursor);
  timed.push_back({spray + 60 * 40, sprayed});
  // The admins' day: a login every 172 s, from the office.
  for (int i = 0; i < 500; ++i) {
    const int64_t at = 60 + i * 172;
    const std::string admin = "admin" + std::to_string(i % 20);
    const std::string address = "198.19.1." + std::to_string(10 + i % 20);
    const std::string pid = std::to_string(30'000 + i);
    const int mistypes = i % 7 == 0 ? 2 : i % 3 == 0 ? 1 : 0;
    for (int k = 0; k < mistypes; ++k) {
      timed.push_back({at - 20 + 5 * k, pam(at - 20 + 5 * k, address, pid)});
      timed.push_back({at - 20 + 5 * k, FailedPassword(++n, at - 20 + 5 * k, admin, address, pid)});
    }
    timed.push_back({at, Accepted(++n, at, admin, address)});
  }
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const test::Step start = Entry(0, 0, "Server listening on 0.0.0.0 port 22.", "1");
  day.push_back(start);
  for (auto& [at, step] : timed) day.push_back(std::move(step));
  Restarted r({start}, std::move(day), {start.cursor, start.usec, start.usec});
  size_t alerted = 0;
  size_t wrong = 0;
  for (const Alert& alert : r.Run()) {
    if (after_failures.count(alert.Data->Cursor) != 0) {
      ++alerted;
    } else {
      ++wrong;
    }
  }
  printf("replay: after-failure logins alerted %zu / %zu, other logins alerted %zu / %d\n", alerted,
         after_failures.size(), wrong, 500);
  EXPECT_EQ(alerted, after_failures.size());
  EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace tarnwick::monitor
