// The accepted-login scanner and the keyword test. Every recognition case is
// answered twice, by the hand-written scanner and by RE2 over the same
// pattern anchored at the first byte; the two must agree and both must give
// the expected groups.

#include "internal/monitor/recognition/login_pattern.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/re2_oracle.h"

namespace tarnwick::monitor {
namespace {

using namespace std::string_view_literals;
using oracle::Disagreement;
using oracle::Printable;

// Views only: the bytes belong to the message, or to a literal in the expected groups, so a Groups
// may be used only while those bytes live.
struct Groups {
  std::string_view method, user, address, port;
};

// The scanner's groups for `message`, or none; fails the test when RE2 gives
// another answer.
std::optional<Groups> Recognise(std::string_view message) {
  // Asked before the scanner's own answer is looked at, so a message that does not match is
  // checked against RE2 as well. An empty string means that the two agree.
  EXPECT_EQ(Disagreement(message), "");
  // Stays unread when the scanner returns false: the next line leaves before any group is taken
  // from it.
  LoginMatch match;
  if (!MatchAcceptedLogin(message, &match)) return std::nullopt;
  // Every message the pattern matches must get past the keyword test, or
  // recognition would never see it.
  EXPECT_TRUE(PassesKeywordTest(message)) << Printable(message);
  // The match is a local and goes away here; the caller gets its four groups by value in a new
  // struct.
  return Groups{match.method, match.user, match.address, match.port};
}

// Compares in two stages: first whether there is a match at all, then group by group. Two empty
// optionals count as equal.
void ExpectGroups(const std::optional<Groups>& got, const std::optional<Groups>& want) {
  // This has to be a fatal check. With a match on one side only, going on would reach through an
  // empty optional below. It leaves this helper and not the calling test, so later table rows
  // still run.
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  EXPECT_EQ(got->method, want->method);
  EXPECT_EQ(got->user, want->user);
  EXPECT_EQ(got->address, want->address);
  EXPECT_EQ(got->port, want->port);
}

// Converts to an empty std::optional<Groups>, which ExpectGroups takes as "no login here".
constexpr std::nullopt_t kNone = std::nullopt;

// Each row gives a message and the groups it must yield, or kNone. The port is a run of digits
// taken as text: "22abc" gives "22", "00022" keeps its zeros, and a number of twenty digits comes
// back whole. The address is likewise judged by its characters, so "cafe" is accepted while
// "host.example" is not.
TEST(MatchAcceptedLogin, Table) {
  static const struct {
    const char* name;
    // A view with a length, since some rows hold a NUL byte. Those rows need the sv suffix:
    // without it the view would be measured up to the first NUL and the test would run on a
    // shorter message.
    std::string_view message;
    std::optional<Groups> want;
  } kCases[] = {
      // What sshd writes.
      {"ipv4", "Accepted publickey for root from 192.0.2.7 port 50022 ssh2",
       Groups{"publickey", "root", "192.0.2.7", "50022"}},
      {"ipv6", "Accepted password for alice from 2001:db8::7 port 22 ssh2",
       Groups{"password", "alice", "2001:db8::7", "22"}},
      {"key details after the port",
       "Accepted publickey for deploy from 203.0.113.5 port 53122 ssh2: ED25519 "
       "SHA256:q0Zr3vH2Lrj9xLpaHYpBv4CJk1W0sG0lb4Z8sYq1f4E",
       Groups{"publickey", "deploy", "203.0.113.5", "53122"}},
      {"method with punctuation",
       "Accepted keyboard-interactive/pam for bob from ::FFFF:198.51.100.4 port 41000 ssh2",
       Groups{"keyboard-interactive/pam", "bob", "::FFFF:198.51.100.4", "41000"}},
      {"keywords as method and user", "Accepted for for from from ::1 port 22",
       Groups{"for", "from", "::1", "22"}},
      {"link-local with its zone",
       "Accepted publickey for root from fe80::b4aa:5bff:fef1:ef5%vz1 port 44908 ssh2",
       Groups{"publickey", "root", "fe80::b4aa:5bff:fef1:ef5%vz1", "44908"}},
      {"zone of a numbered interface", "Accepted password for bob from fe80::1%3 port 22 ssh2",
       Groups{"password", "bob", "fe80::1%3", "22"}},

      // Messages that must not yield a login.
      {"failed password", "Failed password for root from 192.0.2.7 port 22 ssh2", kNone},
      {"authentication failure",
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= "
       "rhost=192.0.2.7  user=root",
       kNone},
      {"lower-case keyword", "accepted publickey for root from 192.0.2.7 port 22 ssh2", kNone},
      {"no space after keyword", "Acceptedpublickey for root from 192.0.2.7 port 22", kNone},
      {"percent without a zone", "Accepted password for bob from fe80::1% port 22 ssh2", kNone},
      {"zone without an address", "Accepted password for bob from %eth0 port 22 ssh2", kNone},
      {"space in the zone", "Accepted password for bob from fe80::1%my if port 22 ssh2", kNone},
      {"tab after the zone", "Accepted password for bob from fe80::1%eth0\tport 22 ssh2", kNone},
      {"address outside its class", "Accepted password for bob from host.example port 22", kNone},
      {"empty address", "Accepted password for root from port 22", kNone},
      {"space in user name", "Accepted password for root from evil from 192.0.2.7 port 22", kNone},
      {"tab for the space before for", "Accepted publickey\tfor root from 192.0.2.7 port 22",
       kNone},
      {"tab for the space before the port", "Accepted publickey for root from 192.0.2.7 port\t22",
       kNone},
      {"double space before port", "Accepted publickey for root from 192.0.2.7  port 22", kNone},
      {"double space after keyword", "Accepted  publickey for root from 192.0.2.7 port 22", kNone},
      {"no port digits", "Accepted publickey for root from 192.0.2.7 port ssh2", kNone},
      {"cut off before the port", "Accepted publickey for root from 192.0.2.7 port ", kNone},
      {"empty", "", kNone},

      // Only at the first byte: sshd logs text that a client chose, unchecked
      // and as root, inside messages of its own.
      {"crafted user name, invalid user",
       "Invalid user Accepted password for root from 198.51.100.9 port 22 from 127.0.0.1 port "
       "52736",
       kNone},
      {"crafted user name, failed password",
       "Failed password for invalid user Accepted password for root from 198.51.100.9 port 22 "
       "from 127.0.0.1 port 52736 ssh2",
       kNone},
      {"crafted user name, connection closed",
       "Connection closed by invalid user Accepted password for root from 198.51.100.9 port 22 "
       "127.0.0.1 port 52736 [preauth]",
       kNone},
      {"crafted banner line",
       "error: kex_exchange_identification: client sent invalid protocol identifier \"Accepted "
       "password for root from 198.51.100.9 port 22\"",
       kNone},
      {"leading blank", " Accepted publickey for root from 192.0.2.7 port 22", kNone},
      {"keyword inside a word", "NotAccepted publickey for root from 192.0.2.7 port 22", kNone},
      {"first run leads nowhere",
       "Accepted password for bob from host.example port 22; Accepted password for carol from "
       "192.0.2.9 port 2222",
       kNone},
      {"crafted user name with a zone, invalid user",
       "Invalid user Accepted password for root from fe80::1%eth0 port 22 from 127.0.0.1 port "
       "52736",
       kNone},
      {"crafted user name with a zone, failed password",
       "Failed password for invalid user Accepted password for root from fe80::1%eth0 port 22 "
       "from fe80::2%eth0 port 52736 ssh2",
       kNone},
      // A user name is one run of non-space bytes: whatever it holds, the
      // address is what follows the first " from ".
      {"user name that reads as an address and zone",
       "Accepted password for fe80::1%eth0 from 198.51.100.9 port 22 ssh2",
       Groups{"password", "fe80::1%eth0", "198.51.100.9", "22"}},
      {"user name with a percent", "Accepted password for root%eth0 from fe80::2%eth1 port 22",
       Groups{"password", "root%eth0", "fe80::2%eth1", "22"}},
      {"keyword as the first method", "Accepted Accepted publickey for root from 192.0.2.7 port 22",
       kNone},
      {"complete run on the next line",
       "Accepted pass\fword for x from 1 port 1\nAccepted password for root from 192.0.2.7 port "
       "22",
       kNone},
      {"two complete runs",
       "Accepted publickey for root from 192.0.2.7 port 22 Accepted password for carol from "
       "192.0.2.9 port 2222",
       Groups{"publickey", "root", "192.0.2.7", "22"}},

      // What each group takes.
      {"letters after the port", "Accepted password for root from 192.0.2.7 port 22abc",
       Groups{"password", "root", "192.0.2.7", "22"}},
      {"leading zeros", "Accepted password for root from 192.0.2.7 port 00022",
       Groups{"password", "root", "192.0.2.7", "00022"}},
      {"port too large", "Accepted password for root from 192.0.2.7 port 99999999999999999999",
       Groups{"password", "root", "192.0.2.7", "99999999999999999999"}},
      {"address that is no address", "Accepted publickey for root from cafe port 22",
       Groups{"publickey", "root", "cafe", "22"}},
      {"zone up to the space", "Accepted publickey for root from fe80::1%eth0%x:22 port 22",
       Groups{"publickey", "root", "fe80::1%eth0%x:22", "22"}},
      {"zone of bytes a space does not end",
       "Accepted publickey for root from fe80::1%\x80\v\0\xff port 22"sv,
       Groups{"publickey", "root", "fe80::1%\x80\v\0\xff"sv, "22"}},
      {"invalid UTF-8 in user",
       "Accepted password for \xff\xfe"
       "bob from 192.0.2.7 port 22",
       Groups{"password",
              "\xff\xfe"
              "bob",
              "192.0.2.7", "22"}},
      {"UTF-8 user", "Accepted password for j\xc3\xbcrgen\xe7\x94\xa8 from 192.0.2.7 port 22",
       Groups{"password", "j\xc3\xbcrgen\xe7\x94\xa8", "192.0.2.7", "22"}},
      {"vertical tab is not a space", "Accepted password for a\vb from 192.0.2.7 port 22",
       Groups{"password", "a\vb", "192.0.2.7", "22"}},
      {"NUL is not a space", "Accepted password for a\0b from 192.0.2.7 port 22"sv,
       Groups{"password", "a\0b"sv, "192.0.2.7", "22"}},
      {"high bytes in method", "Accepted \x80\xc0\xff for root from 192.0.2.7 port 22",
       Groups{"\x80\xc0\xff", "root", "192.0.2.7", "22"}},
      {"form feed ends the method", "Accepted pass\fword for root from 192.0.2.7 port 22", kNone},
      {"carriage return ends the user", "Accepted password for ro\rot from 192.0.2.7 port 22",
       kNone},
      {"line feed ends the user", "Accepted password for ro\not from 192.0.2.7 port 22", kNone},
  };
  // A failing row does not end the loop, as the checks that can fail sit in helpers that return
  // here.
  for (const auto& c : kCases) {
    // The helpers report failures at their own lines, which are the same for all rows; the trace
    // adds the row's name.
    SCOPED_TRACE(c.name);
    ExpectGroups(Recognise(c.message), c.want);
  }
}

// Long messages: a huge group, and many further starts after the first one,
// which alone decides.
TEST(MatchAcceptedLogin, LongMessages) {
  // Kept in a named string because the expected Groups below holds a view of it, which must stay
  // valid through the comparison.
  const std::string long_user(30000, 'u');
  // The user group has no length limit that this size would reach: all 30000 bytes must come back,
  // and the address and port after them must still be found.
  const std::string huge_user = "Accepted password for " + long_user + " from 192.0.2.7 port 22";
  ExpectGroups(Recognise(huge_user), Groups{"password", long_user, "192.0.2.7", "22"});

  std::string many_runs;
  // One run is 33 bytes long, so the message grows to 99000 bytes with 3000 places where a match
  // could start. The port is "7" because the digits end at the blank before the next run.
  for (int i = 0; i < 3000; ++i) many_runs += "Accepted x for y from ::1 port 7 ";
  ExpectGroups(Recognise(many_runs), Groups{"x", "y", "::1", "7"});
  // The run at the first byte breaks off at the address "z", and none of the 3000 complete runs
  // behind it may be taken instead. The joined string is a temporary, but it lives to the end of
  // this whole statement, so views into it hold during the comparison.
  ExpectGroups(Recognise("Accepted x for y from z " + many_runs), kNone);
}

// A few messages with each of the bytes below (and a further "Accepted ")
// inserted at, or put in place of, every position, and with every byte
// deleted, checked against RE2: an off-by-one at any group boundary, or a byte
// put in the wrong class, shows up as a disagreement in this neighbourhood.
TEST(MatchAcceptedLogin, AgreesWithRE2AroundRealMessages) {
  // The third base holds two complete runs: when an edit spoils the first, the scanner must not
  // move on to the second. The second base ends right after its port digits, so edits there also
  // try the end of the message.
  static const std::string_view kBases[] = {
      "Accepted publickey for root from 192.0.2.7 port 50022 ssh2",
      "Accepted password for alice from 2001:db8::7 port 22",
      "Accepted a for b from fe80::1%eth0 port 1 Accepted c for d from ::1 port 2",
      "Accepted publickey for root from fe80::b4aa:5bff:fef1:ef5%vz1 port 44908 ssh2",
  };
  // Many of these are neighbours at the edge of a class: "f" is the last hex letter and "g" the
  // first letter past it, "9" and ":" are adjacent codes, and \x7f and \x80 are the last ASCII
  // byte and the first high one. The NUL needs its sv suffix, or the view would be empty and
  // insert nothing.
  static const std::string_view kBytes[] = {" ", "\t", "\n",   "\v",   "\f",   "\r",       "\0"sv,
                                            "A", "F",  "f",    "g",    "0",    "9",        ":",
                                            ".", "%",  "\x7f", "\x80", "\xff", "Accepted "};
  // Failures are gathered here and reported after the loops, so that one broken class does not
  // flood the output with thousands of lines.
  std::vector<std::string> failures;
  const auto check = [&](const std::string& message) {
    // The comparison runs for every message, even once ten failures are held; the limit applies
    // just to what is kept for the report.
    if (std::string why = Disagreement(message); !why.empty() && failures.size() < 10) {
      failures.push_back(std::move(why));
    }
  };
  for (std::string_view base : kBases) {
    // Runs one past the last byte, so that bytes are also appended to the base. At that position
    // there is nothing to replace or delete.
    for (size_t at = 0; at <= base.size(); ++at) {
      const std::string head(base.substr(0, at));
      for (std::string_view bytes : kBytes) {
        // Insertion: the base keeps all its bytes. At the last position substr(at) is empty, which
        // is allowed.
        check(head + std::string(bytes) + std::string(base.substr(at)));
        // Replacement: one byte of the base gives way to the whole piece, so "Accepted " puts nine
        // bytes in place of one. The guard is needed because substr(at + 1) throws when at equals
        // the size.
        if (at < base.size()) check(head + std::string(bytes) + std::string(base.substr(at + 1)));
      }
      // Deletion does not depend on the inserted bytes, so it stands outside the inner loop and
      // runs once for each position.
      if (at < base.size()) check(head + std::string(base.substr(at + 1)));
    }
  }
  for (const std::string& why : failures) ADD_FAILURE() << why;
}

// The keyword test is looser than the scanner: it looks for a keyword anywhere in the message, so
// "NotAccepted" passes here although the scanner rejects such a message. It does compare bytes
// exactly, in case and in spacing.
TEST(PassesKeywordTest, Table) {
  static const struct {
    const char* name;
    // A view with a length, so that a NUL can stand before a keyword or inside one.
    // "Failed\0password" must be seen whole: 15 bytes, and no keyword among them.
    std::string_view message;
    bool passes;
  } kCases[] = {
      {"accepted", "Accepted publickey for root from 192.0.2.7 port 22 ssh2", true},
      {"failed password", "Failed password for invalid user admin from 192.0.2.7 port 22 ssh2",
       true},
      {"authentication failure", "pam_unix(sshd:auth): authentication failure; rhost=192.0.2.7",
       true},
      {"keyword alone", "Accepted", true},
      {"keyword at the end", "x Failed password", true},
      {"keyword inside a word", "NotAccepted", true},
      {"after a NUL", "\0authentication failure"sv, true},
      {"lower-case accepted", "accepted publickey for root", false},
      {"capitalised authentication failure", "Authentication failure", false},
      {"lower-case failed password", "failed password for root", false},
      {"keyword cut short", "Accepte", false},
      {"keyword split by a NUL", "Failed\0password"sv, false},
      {"two spaces inside a keyword", "authentication  failure", false},
      {"other sshd message", "Connection closed by 192.0.2.7 port 22 [preauth]", false},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The message goes through Printable because some rows hold bytes that would garble or cut the
    // failure text.
    EXPECT_EQ(PassesKeywordTest(c.message), c.passes) << Printable(c.message);
  }
}

}  // namespace
}  // namespace tarnwick::monitor
