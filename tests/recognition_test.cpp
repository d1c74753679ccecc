/*
 * Tests the two stages between the journal and a result: the match list from JournalMatches, which
 * selects entries by sender, and Recognize, which turns an entry into an accepted login, a failed
 * attempt, a notice of dropped lines or nothing (std::monostate). JournalPasses applies the match
 * list in memory, so the first stage needs no journal. Entries are built as Fields lists and
 * become Recognize's input through Map. Recognize finds a login even in an entry with nothing but
 * a MESSAGE, so keeping out other senders' lines rests on the match list.
 */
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
    // Grouping the branch's matches by field name gives the OR within a field: two matches on
    // SYSLOG_IDENTIFIER become one key with two accepted values.
    std::map<std::string, std::set<std::string>> wanted;
    for (const std::string& match : branch) {
      // The split is at the first '=', so a value may itself contain that character.
      const size_t equals = match.find('=');
      wanted[match.substr(0, equals)].insert(match.substr(equals + 1));
    }
    bool all = true;
    for (const auto& [name, values] : wanted) {
      // An entry that lacks the field leaves this false and fails the branch. Where a field occurs
      // more than once, one accepted value is enough.
      bool any = false;
      for (const auto& [field, value] : fields)
        any = any || (field == name && values.contains(value));
      // Values are compared whole, so "sshd2" does not pass for "sshd".
      all = all && any;
    }
    // One satisfied branch is enough. Fields are not combined across branches: an entry with the
    // transport of one and the user of another is refused.
    if (all) return true;
  }
  return false;
}

// A login line as it arrives through syslog, with the sender's tag and user id left to the caller.
// The transport must stay first, because the test below overwrites it by position.
Fields Syslog(const std::string& identifier, const std::string& uid) {
  return {{"_TRANSPORT", "syslog"},
          {"SYSLOG_IDENTIFIER", identifier},
          {"_UID", uid},
          {"MESSAGE", "Accepted publickey for root from 192.0.2.7 port 22 ssh2"}};
}

TEST(JournalMatches, PassTheServersOwnEntriesAndJournaldsNoticesOnly) {
  // The altered entries each differ from a passing one in a single field, so a refusal can only
  // come from that field. The positions rely on the order in which Notice lists its fields:
  // transport first, then user id.
  Fields notice_by_syslog = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}});
  notice_by_syslog[0].second = "syslog";
  Fields notice_of_a_user = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}});
  notice_of_a_user[1].second = "1000";
  Fields native = Syslog("sshd", "0");
  // Tag and user id are still those of the server; only the transport differs, which shows that
  // the matches must name it too.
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
    // The match list is fetched anew for each case and tested as the code under test returns it,
    // so a changed branch shows up here under the name of the case.
    EXPECT_EQ(JournalPasses(JournalMatches(), c.fields), c.passes);
  }
}

TEST(Recognize, AnAcceptedLoginGivesItsPartsAndTheEntrysFields) {
  // The entry stays in a named variable while the result is read, so that it outlives a result
  // that refers to its bytes.
  const journal::EntryFields map =
      Map(Login("Accepted publickey for root from 192.0.2.7 port 50022 ssh2: ED25519 SHA256:x"));
  const Recognition r = Recognize(map);
  // get_if gives null when the result is of another kind, and the ASSERT then ends the test before
  // the pointer is used.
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
  // The byte 0x0B counts as a non-space, so the user name runs on across it, and the two bytes
  // before it need no decoding. The newline ends the port at "22", yet the message keeps the
  // second line.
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

// Covers a missing MESSAGE, a PAM line without the fields that its failure form has, an address
// whose '%' is followed by no zone name, and a server line about something else. The '%' case
// fails because at least one non-space byte must follow the sign.
TEST(Recognize, EntriesThatAreNoAcceptedLoginAreNothing) {
  static const Fields kCases[] = {
      {{"_PID", "1"}},  // no MESSAGE
      {{"MESSAGE", "pam_unix(sshd:auth): authentication failure; rhost=192.0.2.7 user=root"}},
      {{"MESSAGE", "Accepted password for bob from fe80::1% port 22 ssh2"}},
      {{"MESSAGE", "Server listening on 0.0.0.0 port 22."}},
  };
  for (const Fields& fields : kCases) {
    // The last field's value labels the case, so a new row should end with the field that tells it
    // apart.
    SCOPED_TRACE(fields.back().second);
    const journal::EntryFields map = Map(fields);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Recognize(map)));
  }
}

// The fields of an entry of the SSH server's privileged process, as the
// journal stores its syslog line.
Fields Server(const std::string& identifier, const std::string& message) {
  // Transport, identifier and user id are those the match list asks for, so ExpectFailure can put
  // the same entry through both stages. The process id is the one it expects back.
  return {{"_TRANSPORT", "syslog"},
          {"SYSLOG_IDENTIFIER", identifier},
          {"_UID", "0"},
          {"_PID", "2468"},
          {"_HOSTNAME", "web1"},
          {"MESSAGE", message}};
}

// One server line and the attempt that must be read from it.
struct FailureCase {
  const char* what;  // where the line comes from
  std::string message;
  FailureForm form;
  const char* address;
  // Without "invalid user" or "illegal user", which the server puts before unknown names. Empty
  // when the line gives no name or an empty one. It is a std::string because some names are put
  // together at run time.
  std::string user;
};

// Puts one line through both stages under the given identifier: the match list must pass the
// entry, and Recognize must then read the expected form, address, user and process id from it. The
// ASSERT returns from this function only, so a caller's loop goes on with its next case.
void ExpectFailure(const std::string& identifier, const FailureCase& c) {
  SCOPED_TRACE(std::string(c.what) + ": " + c.message);
  const Fields fields = Server(identifier, c.message);
  // A form that Recognize knows is of no use if the reader is never handed the line, so the match
  // list is checked with the same fields.
  EXPECT_TRUE(JournalPasses(JournalMatches(), fields));
  const journal::EntryFields map = Map(fields);
  const Recognition r = Recognize(map);
  const auto* failed = std::get_if<FailedAttempt>(&r);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->form, c.form);
  EXPECT_EQ(failed->address, c.address);
  EXPECT_EQ(failed->user, c.user);
  EXPECT_EQ(failed->pid, "2468");
}

using enum FailureForm;

// Lines that real servers wrote for wrong passwords, wrong answers, unknown
// users, refused keys and clients that gave up (LogLevel INFO, UsePAM yes and
// no, which change only which lines come). The two releases write the same
// forms; 10 logs them as sshd-session, also those of its unprivileged
// sshd-auth, which the privileged process passes on with " [preauth]".
TEST(Recognize, FailedAttemptsAsRealServersLogThem) {
  // The forms differ in where the address ends. After it come a port and " ssh2", a port alone, a
  // port and " [preauth]", or nothing at all. In the PAM form two spaces and "user=" may follow;
  // without them the user is empty.
  static const FailureCase kCases[] = {
      {"wrong password", "Failed password for e2euser from 127.0.0.1 port 47830 ssh2",
       kFailedMethod, "127.0.0.1", "e2euser"},
      {"wrong password, unknown user",
       "Failed password for invalid user nosuchuser from 127.0.0.1 port 38530 ssh2", kFailedMethod,
       "127.0.0.1", "nosuchuser"},
      {"wrong answer, unknown user, or a third one",
       "Failed keyboard-interactive/pam for invalid user nosuchuser from 127.0.0.1 port 33684 "
       "ssh2",
       kFailedMethod, "127.0.0.1", "nosuchuser"},
      {"first wrong password or any wrong answer, PAM",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=127.0.0.1  user=e2euser",
       kPamFailure, "127.0.0.1", "e2euser"},
      {"the same, unknown user",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=127.0.0.1",
       kPamFailure, "127.0.0.1", ""},
      {"unknown user", "Invalid user nosuchuser from 127.0.0.1 port 38530", kInvalidUser,
       "127.0.0.1", "nosuchuser"},
      {"MaxAuthTries reached",
       "error: maximum authentication attempts exceeded for e2euser from 127.0.0.1 port 41184 "
       "ssh2 [preauth]",
       kMaxAttempts, "127.0.0.1", "e2euser"},
      {"MaxAuthTries reached, unknown user",
       "error: maximum authentication attempts exceeded for invalid user nosuchuser from "
       "127.0.0.1 port 59052 ssh2 [preauth]",
       kMaxAttempts, "127.0.0.1", "nosuchuser"},
      {"refused key, or gave up",
       "Connection closed by authenticating user e2euser 127.0.0.1 port 47830 [preauth]",
       kClosedUnaccepted, "127.0.0.1", "e2euser"},
      {"gave up, unknown user",
       "Connection closed by invalid user nosuchuser 127.0.0.1 port 38530 [preauth]",
       kClosedUnaccepted, "127.0.0.1", "nosuchuser"},
      {"wrong answer", "error: PAM: Authentication failure for e2euser from 127.0.0.1", kPamError,
       "127.0.0.1", "e2euser"},
      {"wrong answer, unknown user",
       "error: PAM: Authentication failure for illegal user nosuchuser from 127.0.0.1", kPamError,
       "127.0.0.1", "nosuchuser"},
      // Other addresses, as the server prints them.
      {"IPv6", "Failed password for root from 2001:db8::7 port 22 ssh2", kFailedMethod,
       "2001:db8::7", "root"},
      {"link-local", "Invalid user admin from fe80::b4aa:5bff:fef1:ef5%tw-ll0 port 50022",
       kInvalidUser, "fe80::b4aa:5bff:fef1:ef5%tw-ll0", "admin"},
  };
  // Both names run over the full table, since ExpectFailure also checks that the match list lets
  // each of them through.
  for (const char* identifier : {"sshd", "sshd-session"}) {
    for (const FailureCase& c : kCases) ExpectFailure(identifier, c);
  }
}

// User names that a client chose so that they read as the server's own text,
// each with the address it came from, which alone may count. The first rows
// are what real servers wrote for them (9.2 and 10 alike; the server escapes
// '\\' and bytes from 0x80 up, the client refuses control bytes), the rest are
// made by hand with bytes that a client of its own could send.
TEST(Recognize, AUserNameNeverMovesTheAddressOfAFailure) {
  // The name is 175 bytes long and ends like a server line. The message built from it has 240
  // bytes, well below the 500 at which lines are cut, so its end is still the server's own.
  const std::string long_user = std::string(150, 'L') + " from 6.6.6.6 port 1 ssh2";
  const FailureCase kCases[] = {
      {"real", "Invalid user x from 6.6.6.6 port 1 ssh2 from 127.0.0.1 port 46366", kInvalidUser,
       "127.0.0.1", "x from 6.6.6.6 port 1 ssh2"},
      {"real",
       "Failed password for invalid user x from 6.6.6.6 port 1 ssh2 from 127.0.0.1 port 46366 "
       "ssh2",
       kFailedMethod, "127.0.0.1", "x from 6.6.6.6 port 1 ssh2"},
      {"real",
       "Connection closed by invalid user x from 6.6.6.6 port 1 ssh2 127.0.0.1 port 46366 "
       "[preauth]",
       kClosedUnaccepted, "127.0.0.1", "x from 6.6.6.6 port 1 ssh2"},
      {"real",
       "error: PAM: Authentication failure for illegal user y from 6.6.6.6 port 1 ssh2 from "
       "127.0.0.1",
       kPamError, "127.0.0.1", "y from 6.6.6.6 port 1 ssh2"},
      {"real",
       "Failed keyboard-interactive/pam for invalid user e2euser from 6.6.6.6 port 22 ssh2 from "
       "127.0.0.1 port 38596 ssh2",
       kFailedMethod, "127.0.0.1", "e2euser from 6.6.6.6 port 22 ssh2"},
      {"real", "Invalid user z rhost=6.6.6.6  from 127.0.0.1 port 38274", kInvalidUser, "127.0.0.1",
       "z rhost=6.6.6.6 "},
      {"real",
       "Connection closed by invalid user w 6.6.6.6 port 1 [preauth] 127.0.0.1 port 38588 "
       "[preauth]",
       kClosedUnaccepted, "127.0.0.1", "w 6.6.6.6 port 1 [preauth]"},
      {"real", R"(Failed password for invalid user p%s%n\\q from 127.0.0.1 port 43572 ssh2)",
       kFailedMethod, "127.0.0.1", R"(p%s%n\\q)"},
      {"real", R"(Invalid user r\303\266\303\266t from 127.0.0.1 port 47580)", kInvalidUser,
       "127.0.0.1", R"(r\303\266\303\266t)"},
      {"real, a name too long for the other forms",
       "Connection closed by invalid user " + long_user + " 127.0.0.1 port 47582 [preauth]",
       kClosedUnaccepted, "127.0.0.1", long_user},
      {"crafted",
       "Invalid user Accepted password for root from fe80::1%eth0 port 22 from "
       "fe80::2%eth0 port 52736",
       kInvalidUser, "fe80::2%eth0", "Accepted password for root from fe80::1%eth0 port 22"},
      {"crafted",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=127.0.0.1  user=x rhost=6.6.6.6",
       kPamFailure, "127.0.0.1", "x rhost=6.6.6.6"},
      {"crafted",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=127.0.0.1  user=a\nrhost=6.6.6.6  user=b"s,
       kPamFailure, "127.0.0.1", "a\nrhost=6.6.6.6  user=b"},
      {"crafted",
       "Failed password for invalid user a\nFailed password for root from 6.6.6.6 port 1 ssh2 "
       "from 127.0.0.1 port 2 ssh2",
       kFailedMethod, "127.0.0.1", "a\nFailed password for root from 6.6.6.6 port 1 ssh2"},
      {"crafted", "Failed password for invalid user  from 127.0.0.1 port 2 ssh2", kFailedMethod,
       "127.0.0.1", ""},
      {"crafted", "Invalid user \xff\x0b%n from 6.6.6.6%x from 127.0.0.1 port 2"s, kInvalidUser,
       "127.0.0.1", "\xff\x0b%n from 6.6.6.6%x"s},
  };
  // One identifier is enough here, as these rows vary the name inside the message and not the
  // sender.
  for (const FailureCase& c : kCases) ExpectFailure("sshd", c);
}

TEST(Recognize, LinesOfNoFailureFormAreNothing) {
  // The server cuts its lines at 500 bytes, which a long user name may
  // reach: what stands at the end of a cut line the client may have chosen.
  // A line one byte shorter is whole.
  const std::string kClosed = "Connection closed by invalid user ";
  // The end of a complete line with an address of the client's choosing. If the real end were cut
  // off, this text would stand in its place.
  const std::string kForgedTail = " 6.6.6.6 port 1 [preauth]";
  // Filled up to exactly 500 bytes: 34 for the opening, 441 times 'L' and 25 for the tail.
  const std::string cut =
      kClosed + std::string(500 - kClosed.size() - kForgedTail.size(), 'L') + kForgedTail;
  // The same line with one 'L' taken out, 499 bytes in all, so the expected name has 440 of them.
  const FailureCase whole = {"one byte short of the cut",
                             cut.substr(0, kClosed.size()) + cut.substr(kClosed.size() + 1),
                             kClosedUnaccepted, "6.6.6.6",
                             std::string(500 - kClosed.size() - kForgedTail.size() - 1, 'L')};
  // This counterpart must be recognized with the address from the tail. It proves that the longer
  // line is refused for its length alone and not for its wording.
  ExpectFailure("sshd", whole);
  // Unlike an accepted login, which may have text after the port, a failure form must fit to the
  // end of the line: a trailing space, a key after "ssh2", or a " [preauth]" too many or too few
  // rules it out. The PAM rows show that "ruser=" must be empty, since text there stands before
  // the real rhost and could bring in an address of its own.
  static const char* const kMessages[] = {
      // Real lines that tell no attempt of their own.
      "PAM 2 more authentication failures; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=127.0.0.1  user=e2euser",
      "pam_unix(sshd:auth): check pass; user unknown",
      "Disconnecting authenticating user e2euser 127.0.0.1 port 41184: Too many authentication "
      "failures [preauth]",
      "Postponed keyboard-interactive for invalid user nosuchuser from 127.0.0.1 port 33684 ssh2 "
      "[preauth]",
      "error: Could not get shadow information for NOUSER",
      "Connection closed by 127.0.0.1 port 52736 [preauth]",
      "Received disconnect from 127.0.0.1 port 50464:11: disconnected by user",
      "Disconnected from user root 127.0.0.1 port 50464",
      // Forms with something off.
      "Failed publickey for root from 127.0.0.1 port 22 ssh2: ED25519 SHA256:x",
      "Failed password for root from 127.0.0.1 port 22 ssh2 ",
      "Failed password for root from 127.0.0.1 port ssh2",
      "Failed password for root from fe80::1% port 22 ssh2",
      "Failed password for root from host.example port 22 ssh2",
      "Failed  for root from 127.0.0.1 port 22 ssh2",
      "failed password for root from 127.0.0.1 port 22 ssh2",
      "Invalid user x from 127.0.0.1 port 22 [preauth]",
      "Connection closed by invalid user x 127.0.0.1 port 22",
      "Connection closed by authenticating user 127.0.0.1 port 22 [preauth]",
      "error: maximum authentication attempts exceeded for root from 127.0.0.1 port 22 ssh2",
      "error: PAM: Authentication failure for root from 127.0.0.1 ",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser=x "
      "rhost=6.6.6.6 rhost=127.0.0.1",
      "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
      "rhost=127.0.0.1 user=root",
  };
  // Copied into strings so that the cut line, which is built at run time, can go through the same
  // loop.
  std::vector<std::string> messages(std::begin(kMessages), std::end(kMessages));
  messages.push_back(cut);
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // The sender's fields are those of the real server, so only the message can be the reason for
    // finding nothing.
    const journal::EntryFields map = Map(Server("sshd", message));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Recognize(map)));
  }
}

TEST(Recognize, JournaldsNoticeAboutTheSSHServer) {
  // Either the unit or the command can mark the notice as the server's, but a unit that is given
  // is the one reported: "session-4.scope" with the command "sshd" yields "session-4.scope". The
  // command's name is reported only if the unit is missing or empty. Names must fit whole and in
  // lower case, and a template unit needs an instance, so "ssh@.service" is refused.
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
      // Asking for monostate is stricter than a null pointer above, as it also rules out a login
      // or a failed attempt.
      EXPECT_TRUE(std::holds_alternative<std::monostate>(r));
      continue;
    }
    ASSERT_NE(dropped, nullptr);
    EXPECT_EQ(dropped->unit, c.unit);
    if (c.count == nullptr) {
      // An empty N_DROPPED is treated like a missing one: the notice is still reported, but
      // without a count.
      EXPECT_FALSE(dropped->count.has_value());
    } else {
      // The count is compared as text. A missing one makes the optional unequal, so the check
      // fails without reading it.
      EXPECT_EQ(dropped->count, c.count);
    }
  }
}

TEST(Recognize, OnlyJournaldsOwnNoticeCountsAndANoticeIsNeverALogin) {
  // The same fields with another MESSAGE_ID, or not from journald's driver,
  // are taken as any other entry: no login in them, so nothing.
  Fields other_id = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  // Position 3 is the MESSAGE_ID in Notice's order. The replacement is also 32 hexadecimal digits,
  // so only its value sets it apart.
  other_id[3].second = "a596d6fe7bfa4994828e72309e95d61f";
  Fields syslog = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  syslog[0].second = "syslog";
  // A notice is never read as a login, whatever its message says.
  Fields accepted = Notice({{"OBJECT_COMM", "cron"}});
  // The command is cron's, so no dropped lines are due, while this text in an ordinary entry would
  // give an accepted login. Finding nothing shows that a notice is not passed on to the login
  // pattern once it proves to be about another service.
  accepted[4].second = "Accepted publickey for root from 192.0.2.7 port 22 ssh2";
  for (const Fields& fields : {other_id, syslog, accepted}) {
    const journal::EntryFields map = Map(fields);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(Recognize(map)));
  }
}

}  // namespace
}  // namespace tarnwick::monitor
