#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/rules/login_after_failures.h"
#include "internal/monitor/rules/login_after_failures_rule.h"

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
      // connection are four attempts, not eight; a fifth on another
      // connection, told by PAM only, makes five.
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
    j.Fail({{"198.51.100." + std::to_string(host), host, "700", FailureForm::kFailedMethod,
             "admin", "web" + std::to_string(host)}});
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
  const auto failure = [](const char* boot, uint64_t monotonic, const std::string& pid) {
    SSHFailure f = FailureOf({"198.51.100.7", static_cast<int64_t>(monotonic), pid});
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
       {"1: expected SETTING VALUE, found 3 words", "2: not a setting (failures, window): 9 bytes"}},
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

}  // namespace
}  // namespace tarnwick::monitor
