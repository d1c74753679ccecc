#include "internal/monitor/rules/known_sources.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/output/report.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

constexpr std::string_view kKey = "SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y";
constexpr std::string_view kOtherKey = "SHA256:AAAAo4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y";

Address A(std::string_view text) {
  std::optional<Address> address = ParseAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(Address{});
}

TEST(KnownSources, EachLineARuleACommentOrOneProblem) {
  const struct {
    std::string line;
    std::string problem;  // empty: a rule, or nothing
    size_t rules;
  } kLines[] = {
      {"root 192.0.2.10", "", 1},
      {"root\t192.0.2.0/24   " + std::string(kKey), "", 1},
      {"* 2001:db8::/32", "", 1},
      {"deploy 2001:db8:1::7/128 # the robot", "", 1},
      {"  alice 0.0.0.0/0\r", "", 1},
      {"bob ::ffff:198.51.100.1", "", 1},
      {"# root 192.0.2.10", "", 0},
      {"", "", 0},
      {"   \t ", "", 0},
      {"root", "expected USER SOURCE [KEY], found 1 words", 0},
      {"root 192.0.2.1 " + std::string(kKey) + " extra",
       "expected USER SOURCE [KEY], found 4 words", 0},
      {"root 192.0.2.300", "not an address: 192.0.2.300", 0},
      {"root bastion.example", "not an address: bastion.example", 0},
      {"root 192.0.2.0/33", "not a prefix length (0 to 32): 33", 0},
      {"root 2001:db8::/129", "not a prefix length (0 to 128): 129", 0},
      {"root 192.0.2.0/", "not a prefix length (0 to 32): ", 0},
      {"root 192.0.2.0/-1", "not a prefix length (0 to 32): -1", 0},
      {"root 192.0.2.0/2x", "not a prefix length (0 to 32): 2x", 0},
      {"root 192.0.2.1 ssh-ed25519",
       "not a key fingerprint (SHA256: and 43 base64 digits): ssh-ed25519", 0},
      {"root 192.0.2.1 SHA256:short",
       "not a key fingerprint (SHA256: and 43 base64 digits): SHA256:short", 0},
      {"root 192.0.2.1 MD5:" + std::string(kKey.substr(7)),
       "not a key fingerprint (SHA256: and 43 base64 digits): MD5:" + std::string(kKey.substr(7)),
       0},
  };
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.line);
    std::vector<RuleProblem> problems;
    const auto sources = KnownSources::Parse("f", c.line + "\n", &problems);
    EXPECT_EQ(sources->size(), c.rules);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].line, 1);
      EXPECT_EQ(problems[0].what, c.problem);
    }
  }
}

TEST(KnownSources, ABadLineLeavesTheOthersAndTheFirstMatchInFileOrderNamesTheLogin) {
  std::vector<RuleProblem> problems;
  const auto sources = KnownSources::Parse("/etc/tarnwick/known-sources",
                                           "# bastion, its backup key\n"
                                           "root 192.0.2.10 " +
                                               std::string(kKey) +
                                               "\n"
                                               "root 10.0.0.300\n"
                                               "* 198.51.100.0/24\n"
                                               "root 198.51.100.0/25\n"
                                               "alice 2001:db8:7::/48\n"
                                               "bob 203.0.113.5",  // no final line feed
                                           &problems);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 3);
  EXPECT_EQ(sources->size(), 5u);
  const struct {
    std::string_view user, address, key, rule;  // rule: empty, not known
  } kLogins[] = {
      {"root", "192.0.2.10", kKey, "/etc/tarnwick/known-sources:2"},
      {"root", "192.0.2.10", kOtherKey, ""},  // another key than the rule's
      {"root", "192.0.2.10", "", ""},         // a password, where the rule wants the key
      {"root", "192.0.2.11", kKey, ""},
      {"root", "198.51.100.7", "", "/etc/tarnwick/known-sources:4"},  // "*" comes first
      {"carol", "198.51.100.255", "", "/etc/tarnwick/known-sources:4"},
      {"carol", "198.51.101.1", "", ""},
      {"alice", "2001:db8:7:ffff::1", "", "/etc/tarnwick/known-sources:6"},
      {"alice", "2001:db8:8::1", "", ""},
      {"Alice", "2001:db8:7::1", "", ""},  // user names are exact
      {"bob", "203.0.113.5", kKey, "/etc/tarnwick/known-sources:7"},
      {"bob", "::ffff:203.0.113.5", "", "/etc/tarnwick/known-sources:7"},
      {"bob", "203.0.113.6", "", ""},
  };
  for (const auto& login : kLogins) {
    SCOPED_TRACE(std::string(login.user) + " " + std::string(login.address));
    const KnownRule* rule = sources->Match(login.user, A(login.address), login.key);
    EXPECT_EQ(rule == nullptr ? "" : sources->Name(*rule), login.rule);
  }
}

TEST(KnownSources, AnIPv4RuleNeverMatchesAnIPv6AddressOfTheSameBits) {
  std::vector<RuleProblem> problems;
  const auto v4 = KnownSources::Parse("f", "* 0.0.0.0/0\n", &problems);
  EXPECT_NE(v4->Match("root", A("192.0.2.1"), ""), nullptr);
  EXPECT_EQ(v4->Match("root", A("::1"), ""), nullptr);
  EXPECT_EQ(v4->Match("root", A("::c000:201"), ""), nullptr);
  const auto v6 = KnownSources::Parse("f", "* ::/0\n", &problems);
  EXPECT_EQ(v6->Match("root", A("192.0.2.1"), ""), nullptr);
  EXPECT_NE(v6->Match("root", A("2001:db8::1"), ""), nullptr);
}

TEST(SourceNetwork, The24OfAnIPv4AddressAndThe64OfAnIPv6One) {
  EXPECT_EQ(SourceNetwork(A("192.0.2.77")), "192.0.2.0/24");
  EXPECT_EQ(SourceNetwork(A("::ffff:192.0.2.77")), "192.0.2.0/24");
  EXPECT_EQ(SourceNetwork(A("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::/64");
  EXPECT_EQ(SourceNetwork(A("::1")), "::/64");
  EXPECT_FALSE(ParseAddress("192.0.2.1 ").has_value());
  EXPECT_FALSE(ParseAddress("").has_value());
}

TEST(KeyFingerprint, TheKeyAfterThePortAndNothingElse) {
  const std::string key(kKey);
  EXPECT_EQ(
      KeyFingerprint("Accepted publickey for root from 192.0.2.1 port 22 ssh2: ED25519 " + key),
      kKey);
  EXPECT_EQ(KeyFingerprint("Accepted publickey for root from 192.0.2.1 port 22 ssh2: "
                           "ED25519-CERT " +
                           key + " ID deploy (serial 7) CA ED25519 " + std::string(kOtherKey)),
            kKey);
  EXPECT_EQ(KeyFingerprint("Accepted password for root from 192.0.2.1 port 22 ssh2"), "");
}

TEST(KnownSources, TheShippedExampleIsAllCommentsAndEachOfItsRulesParses) {
  std::ifstream file(KNOWN_SOURCES_EXAMPLE);
  std::stringstream text;
  text << file.rdbuf();
  ASSERT_FALSE(text.str().empty());
  std::vector<RuleProblem> problems;
  EXPECT_EQ(KnownSources::Parse("f", text.str(), &problems)->size(), 0u);
  // Each commented rule ("#" then a user) as the operator would uncomment it.
  std::string uncommented;
  std::string line;
  size_t rules = 0;
  while (std::getline(text, line)) {
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      uncommented += line.substr(1) + "\n";
      ++rules;
    }
  }
  EXPECT_EQ(KnownSources::Parse("f", uncommented, &problems)->size(), rules);
  EXPECT_GE(rules, 4u);
  EXPECT_TRUE(problems.empty());
}

TEST(LoadKnownSources, SaysEachBadLineOnceAnUnreadableFileOnceAndHowManyRulesApply) {
  char dir[] = "/tmp/tarnwick-known-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/known-sources";
  test::RecordingOutput output;
  Reporter reporter(&output);
  EXPECT_EQ(LoadKnownSources(path, reporter)->size(), 0u);
  std::ofstream(path) << "root 192.0.2.10\nroot 192.0.2.\n\n* nowhere x y\n";
  EXPECT_EQ(LoadKnownSources(path, reporter)->size(), 1u);
  ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0600), 0);
  EXPECT_EQ(LoadKnownSources(path + ".fifo", reporter)->size(), 0u);  // never waits on it
  EXPECT_EQ(output.Log(),
            "已知来源: " + path + ", 0条规则\n" + "已知来源文件中的行无效, 已忽略: " + path +
                ":2: not an address: 192.0.2.\n"
                "已知来源文件中的行无效, 已忽略: " +
                path + ":4: expected USER SOURCE [KEY], found 4 words\n" + "已知来源: " + path +
                ", 1条规则\n" + "读取已知来源文件失败, 没有已知来源: not a regular file: " + path +
                ".fifo\n");
  EXPECT_EQ(output.Lines()[1].kind, LineKind::kConfigWarning);
  unlink((path + ".fifo").c_str());
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tarnwick::monitor
