#include "internal/monitor/recognition/recognition.h"

#include <map>
#include <set>
#include <string>
#include <variant>

#include "gtest/gtest.h"
#include "tests/fake_journal.h"

namespace tarnwick::monitor {
namespace {

using namespace std::string_literals;
using test::Fields;
using test::Login;
using test::Map;
using test::Notice;

// Whether journald would hand `fields` to a reader narrowed by `branches`, as
// sd_journal_add_match and sd_journal_add_disjunction define it: within a
// branch, matches on one field are ORed and fields ANDed; branches are ORed.
bool JournalPasses(const std::vector<MatchBranch>& branches, const Fields& fields) {
  for (const MatchBranch& branch : branches) {
    std::map<std::string, std::set<std::string>> wanted;
    for (const std::string& match : branch) {
      const size_t equals = match.find('=');
      wanted[match.substr(0, equals)].insert(match.substr(equals + 1));
    }
    bool all = true;
    for (const auto& [name, values] : wanted) {
      bool any = false;
      for (const auto& [field, value] : fields)
        any = any || (field == name && values.contains(value));
      all = all && any;
    }
    if (all) return true;
  }
  return false;
}

Fields Syslog(const std::string& identifier, const std::string& uid) {
  return {{"_TRANSPORT", "syslog"},
          {"SYSLOG_IDENTIFIER", identifier},
          {"_UID", uid},
          {"MESSAGE", "Accepted publickey for root from 192.0.2.7 port 22 ssh2"}};
}

TEST(JournalMatches, PassTheServersOwnEntriesAndJournaldsNoticesOnly) {
  Fields notice_by_syslog = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}});
  notice_by_syslog[0].second = "syslog";
  Fields notice_of_a_user = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}});
  notice_of_a_user[1].second = "1000";
  Fields native = Syslog("sshd", "0");
  native[0].second = "journal";
  const struct {
    const char* what;
    Fields fields;
    bool passes;
  } kCases[] = {
      {"sshd as root", Syslog("sshd", "0"), true},
      {"sshd-session as root", Syslog("sshd-session", "0"), true},
      {"a local user's line tagged sshd", Syslog("sshd", "1000"), false},
      {"a local user's line tagged sshd-session", Syslog("sshd-session", "1000"), false},
      {"root's line tagged otherwise", Syslog("sshd2", "0"), false},
      {"sshd's line through the native protocol", native, false},
      {"journald's notice", Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}}), true},
      {"a notice copied by syslog", notice_by_syslog, false},
      {"a notice of another user", notice_of_a_user, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(JournalPasses(JournalMatches(), c.fields), c.passes);
  }
}

TEST(Recognize, AnAcceptedLoginGivesItsPartsAndTheEntrysFields) {
  const journal::EntryFields map =
      Map(Login("Accepted publickey for root from 192.0.2.7 port 50022 ssh2: ED25519 SHA256:x"));
  const Recognition r = Recognize(map);
  const auto* login = std::get_if<AcceptedLogin>(&r);
  ASSERT_NE(login, nullptr);
  EXPECT_EQ(login->match.method, "publickey");
  EXPECT_EQ(login->match.user, "root");
  EXPECT_EQ(login->match.address, "192.0.2.7");
  EXPECT_EQ(login->match.port, "50022");
  EXPECT_EQ(login->message,
            "Accepted publickey for root from 192.0.2.7 port 50022 ssh2: ED25519 SHA256:x");
  EXPECT_EQ(login->hostname, "web1");
  EXPECT_EQ(login->service, "sshd");
  EXPECT_EQ(login->pid, "4321");

  // Absent fields are empty; the message's bytes are taken as they are.
  const std::string message = "Accepted password for r\xc3\xb6\x0bot from ::1 port 22\nsecond"s;
  const journal::EntryFields bare = Map({{"MESSAGE", message}});
  const Recognition b = Recognize(bare);
  const auto* raw = std::get_if<AcceptedLogin>(&b);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->match.user, "r\xc3\xb6\x0bot");
  EXPECT_EQ(raw->message, message);
  EXPECT_EQ(raw->hostname, "");
  EXPECT_EQ(raw->service, "");
  EXPECT_EQ(raw->pid, "");
}

TEST(Recognize, EntriesThatAreNoAcceptedLoginAreNothing) {
  static const Fields kCases[] = {
      {{"_PID", "1"}},  // no MESSAGE
      {{"MESSAGE", "Failed password for root from 192.0.2.7 port 22 ssh2"}},
      {{"MESSAGE", "pam_unix(sshd:auth): authentication failure; rhost=192.0.2.7 user=root"}},
      {{"MESSAGE", "Accepted password for bob from fe80::1% port 22 ssh2"}},
      {{"MESSAGE", "Server listening on 0.0.0.0 port 22."}},
      // A client's crafted user name, as sshd logs it.
      {{"MESSAGE",
        "Invalid user Accepted password for root from 198.51.100.9 port 22 from "
        "127.0.0.1 port 52736"}},
      {{"MESSAGE",
        "Invalid user Accepted password for root from fe80::1%eth0 port 22 from "
        "fe80::2%eth0 port 52736"}},
  };
  for (const Fields& fields : kCases) {
    SCOPED_TRACE(fields.back().second);
    const journal::EntryFields map = Map(fields);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Recognize(map)));
  }
}

TEST(Recognize, JournaldsNoticeAboutTheSSHServer) {
  static const struct {
    Fields object;
    const char* unit;   // nullptr: nothing
    const char* count;  // nullptr: none given
  } kCases[] = {
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "25002"}},
       "ssh.service",
       "25002"},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd.service"}, {"N_DROPPED", "7"}}, "sshd.service", "7"},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh@3-10.0.0.1:22-10.0.0.7:50022.service"}, {"N_DROPPED", "12"}},
       "ssh@3-10.0.0.1:22-10.0.0.7:50022.service",
       "12"},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd@1.service"}, {"N_DROPPED", "1"}}, "sshd@1.service", "1"},
      // The command alone (no unit, or one that is not the server's) counts too.
      {{{"OBJECT_COMM", "sshd"}, {"N_DROPPED", "3"}}, "sshd", "3"},
      {{{"OBJECT_COMM", "sshd-session"}, {"N_DROPPED", "4"}}, "sshd-session", "4"},
      {{{"OBJECT_COMM", "sshd-auth"}, {"N_DROPPED", "5"}}, "sshd-auth", "5"},
      {{{"OBJECT_SYSTEMD_UNIT", "session-4.scope"}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "6"}},
       "session-4.scope",
       "6"},
      // Not the SSH server.
      {{{"OBJECT_SYSTEMD_UNIT", "cron.service"}, {"OBJECT_COMM", "cron"}, {"N_DROPPED", "9"}},
       nullptr,
       nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.socket"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "openssh.service"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service.d"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh@.service"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd@x.socket"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_COMM", "sshd-sessionx"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      {{{"OBJECT_COMM", "Sshd"}, {"N_DROPPED", "9"}}, nullptr, nullptr},
      // Missing fields: without a count it still counts; without unit and
      // command nothing tells that it is the server's.
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}}, "ssh.service", nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", ""}}, "ssh.service", nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", ""}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "2"}}, "sshd", "2"},
      {{{"N_DROPPED", "25002"}}, nullptr, nullptr},
      {{}, nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.unit != nullptr ? c.unit : "nothing");
    const journal::EntryFields map = Map(Notice(c.object));
    const Recognition r = Recognize(map);
    const auto* dropped = std::get_if<DroppedLines>(&r);
    if (c.unit == nullptr) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
      continue;
    }
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->unit, c.unit);
    if (c.count == nullptr) {
      EXPECT_FALSE(dropped->count.has_value());
    } else {
      EXPECT_EQ(dropped->count, c.count);
    }
  }
}

TEST(Recognize, OnlyJournaldsOwnNoticeCountsAndANoticeIsNeverALogin) {
  // The same fields with another MESSAGE_ID, or not from journald's driver,
  // are taken as any other entry: no login in them, so nothing.
  Fields other_id = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  other_id[3].second = "a596d6fe7bfa4994828e72309e95d61f";
  Fields syslog = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  syslog[0].second = "syslog";
  // A notice is never read as a login, whatever its message says.
  Fields accepted = Notice({{"OBJECT_COMM", "cron"}});
  accepted[4].second = "Accepted publickey for root from 192.0.2.7 port 22 ssh2";
  for (const Fields& fields : {other_id, syslog, accepted}) {
    const journal::EntryFields map = Map(fields);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Recognize(map)));
  }
}

}  // namespace
}  // namespace tarnwick::monitor
