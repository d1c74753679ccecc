/*
 * Checks the operator's list of known login sources from its text to its effect: how lines parse
 * into rules or problems, which rule a login matches, and what is reported when the file is
 * loaded. The parsing and matching tests work on strings in memory, while the loading tests write
 * files into a temporary folder and compare the reported lines. A rule is identified by file and
 * line, so the line breaks in the test texts matter. The last test changes the file in the middle
 * of a read, with a helper thread that holds the reader until the new content is in place.
 */
#include "internal/monitor/rules/known_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/output/report.h"
#include "tests/printable.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The prefix takes 7 characters and 43 digits follow. kOtherKey differs in its first four digits
// alone, so a comparison has to cover the digits and not just the form.
constexpr std::string_view kKey = "SHA256:uRk1o4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y";
constexpr std::string_view kOtherKey = "SHA256:AAAAo4hX2Tz0Yd9Vq3mW5nB7cE8fG6hJ1kL2pO3iU4y";

// For addresses the test itself writes: a bad one is recorded as a failure, and the default
// address lets the test run on.
Address A(std::string_view text) {
  std::optional<Address> address = ParseAddress(text);
  EXPECT_TRUE(address.has_value()) << text;
  return address.value_or(Address{});
}

TEST(KnownSources, EachLineARuleACommentOrOneProblem) {
  const struct {
    // A std::string and not a C string, because one of the lines holds a zero byte that has to
    // reach the parser.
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
      {"root ::ffff:0:0/96", "", 1},  // every IPv4 address
      {"root ::ffff:198.51.100.0/120", "", 1},
      {"root fe80::b4aa:5bff:fef1:ef5%vz1", "", 1},
      {"root fe80::%eth0/64", "", 1},
      // What is wrong with a word is said by its length, never its bytes.
      {"root 192.0.2.300", "not an address: 11 bytes", 0},
      {"root bastion.example", "not an address: 15 bytes", 0},
      {"[smtp.example.com]:587 mailuser:S3cretPassw0rd", "not an address: 23 bytes", 0},
      {"root 192.0.2.10\0junk"s, "not an address: 15 bytes", 0},
      {"root 192.0.2.10%eth0", "not an address: 15 bytes", 0},
      {"root fe80::1%", "not an address: 8 bytes", 0},
      {"root 192.0.2.0/33", "not a prefix length (0 to 32): 2 bytes", 0},
      {"root 2001:db8::/129", "not a prefix length (0 to 128): 3 bytes", 0},
      {"root 192.0.2.0/", "not a prefix length (0 to 32): 0 bytes", 0},
      {"root 192.0.2.0/-1", "not a prefix length (0 to 32): 2 bytes", 0},
      {"root 192.0.2.0/2x", "not a prefix length (0 to 32): 2 bytes", 0},
      {"root ::ffff:0:0/95", "not a prefix length (96 to 128): 2 bytes", 0},
      {"root ::ffff:0:0/129", "not a prefix length (96 to 128): 3 bytes", 0},
      // A network with bits set past its prefix is not sure: which was meant?
      {"root 10.9.0.77/24", "bits set past the prefix length", 0},
      {"root 2001:db8::1/64", "bits set past the prefix length", 0},
      {"root ::ffff:10.9.0.77/120", "bits set past the prefix length", 0},
      {"root fe80::1%eth0/64", "bits set past the prefix length", 0},
      {"root 192.0.2.1 ssh-ed25519",
       "not a key fingerprint (SHA256: and 43 base64 digits): 11 bytes", 0},
      {"root 192.0.2.1 SHA256:short",
       "not a key fingerprint (SHA256: and 43 base64 digits): 12 bytes", 0},
      {"root 192.0.2.1 MD5:" + std::string(kKey.substr(7)),
       "not a key fingerprint (SHA256: and 43 base64 digits): 47 bytes", 0},
  };
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.line);
    std::vector<RuleProblem> problems;
    // Parse returns an object even when no line gives a rule, so size() can be asked in every
    // case.
    const auto sources = KnownSources::Parse("f", c.line + "\n", &problems);
    EXPECT_EQ(sources->size(), c.rules);
    if (c.problem.empty()) {
      EXPECT_TRUE(problems.empty());
    } else {
      // Fatal, as problems[0] is read next. One bad line must give exactly one problem, even where
      // several words are wrong.
      ASSERT_EQ(problems.size(), 1u);
      EXPECT_EQ(problems[0].line, 1);
      EXPECT_EQ(problems[0].what, c.problem);
    }
  }
}

TEST(KnownSources, ARuleThatNamesAHostIsForThatHostOfACollectorAlone) {
  std::vector<RuleProblem> problems;
  const auto sources = KnownSources::Parse("k",
                                           "root 192.0.2.10 host=web1\n"
                                           "root 192.0.2.10 " +
                                               std::string(kKey) +
                                               " host=192.0.2.11\n"
                                               "root 192.0.2.20 host=\n"
                                               "root host=web1\n",
                                           &problems);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].what, "no host after host=");
  EXPECT_EQ(problems[1].what, "not an address: 9 bytes");  // a host alone is no source
  const struct {
    std::string_view address, key, host, rule;  // rule: empty, not known
  } kLogins[] = {
      {"192.0.2.10", "", "web1", "k:1"},
      {"192.0.2.10", "", "web2", ""},   // another host of the collector
      {"192.0.2.10", "", "", ""},       // the local journal
      {"192.0.2.10", "", "web10", ""},  // names are exact
      {"192.0.2.10", kKey, "192.0.2.11", "k:2"},
      {"192.0.2.10", "", "192.0.2.11", ""},
  };
  for (const auto& login : kLogins) {
    SCOPED_TRACE(std::string(login.host));
    // Match gives null for a login that no rule covers; otherwise Name turns the rule into file
    // and line, such as k:1.
    const KnownRule* rule = sources->Match("root", A(login.address), login.key, login.host);
    EXPECT_EQ(rule == nullptr ? "" : sources->Name(*rule), login.rule);
  }
}

TEST(KnownSources, ABadLineLeavesTheOthersAndTheFirstMatchInFileOrderNamesTheLogin) {
  std::vector<RuleProblem> problems;
  // The comment and the bad line are counted too, so the rules carry the numbers 2 and 4 to 9. An
  // operator can then go straight to the line that is named.
  const auto sources = KnownSources::Parse("/etc/tarnwick/known-sources",
                                           "# bastion, its backup key\n"
                                           "root 192.0.2.10 " +
                                               std::string(kKey) +
                                               "\n"
                                               "root 10.0.0.300\n"
                                               "* 198.51.100.0/24\n"
                                               "root 198.51.100.0/25\n"
                                               "alice 2001:db8:7::/48\n"
                                               "bob 203.0.113.5\n"
                                               "root fe80::b4aa:5bff:fef1:ef5%vz1\n"
                                               "deploy ::ffff:10.9.0.0/112",  // no final line feed
                                           &problems);
  // Fatal, because the next line reads the first problem.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 3);
  // Nine lines less one comment and one bad address; the last rule counts although no line feed
  // ends it.
  EXPECT_EQ(sources->size(), 7u);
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
      // A zone takes no part in the match: a rule's, or a login's.
      {"root", "fe80::b4aa:5bff:fef1:ef5%vz1", "", "/etc/tarnwick/known-sources:8"},
      {"root", "fe80::b4aa:5bff:fef1:ef5%eth1", "", "/etc/tarnwick/known-sources:8"},
      {"root", "fe80::b4aa:5bff:fef1:ef5", "", "/etc/tarnwick/known-sources:8"},
      {"root", "fe80::b4aa:5bff:fef1:ef6%vz1", "", ""},
      // An IPv4 network written as an IPv4-mapped one.
      {"deploy", "10.9.255.1", "", "/etc/tarnwick/known-sources:9"},
      {"deploy", "::ffff:10.9.0.1", "", "/etc/tarnwick/known-sources:9"},
      {"deploy", "10.10.0.1", "", ""},
  };
  for (const auto& login : kLogins) {
    SCOPED_TRACE(std::string(login.user) + " " + std::string(login.address));
    // Called without a host, as for a login from the local journal.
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
  // The other direction: a prefix of 0 compares no bits, so only the address family can keep an
  // IPv4 login out.
  const auto v6 = KnownSources::Parse("f", "* ::/0\n", &problems);
  EXPECT_EQ(v6->Match("root", A("192.0.2.1"), ""), nullptr);
  EXPECT_NE(v6->Match("root", A("2001:db8::1"), ""), nullptr);
}

TEST(SourceNetwork, The24OfAnIPv4AddressAndThe64OfAnIPv6One) {
  EXPECT_EQ(SourceNetwork(A("192.0.2.77")), "192.0.2.0/24");
  // A mapped address is cut as the IPv4 address it holds. Cut at 64 bits as IPv6 it would give
  // ::/64, one network for all of them.
  EXPECT_EQ(SourceNetwork(A("::ffff:192.0.2.77")), "192.0.2.0/24");
  EXPECT_EQ(SourceNetwork(A("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::/64");
  EXPECT_EQ(SourceNetwork(A("::1")), "::/64");
  // A link-local address as sshd logs it: the zone is no part of its network.
  EXPECT_EQ(SourceNetwork(A("fe80::b4aa:5bff:fef1:ef5%vz1")), "fe80::/64");
  // The sv suffix keeps the length of the text with the zero byte; from a plain literal it would
  // end there and parse as 192.0.2.10. The others are a trailing space, an empty text, a zone on
  // an IPv4 address, an empty zone and a zone alone.
  for (const std::string_view text :
       {"192.0.2.1 "sv, ""sv, "192.0.2.10\0junk"sv, "192.0.2.1%eth0"sv, "fe80::1%"sv, "%eth0"sv}) {
    EXPECT_FALSE(ParseAddress(text).has_value()) << test::Printable(text);
  }
}

TEST(KeyFingerprint, TheKeyAfterThePortAndNothingElse) {
  const std::string key(kKey);
  EXPECT_EQ(
      KeyFingerprint("Accepted publickey for root from 192.0.2.1 port 22 ssh2: ED25519 " + key),
      kKey);
  // A certificate login names two fingerprints, the user's key and that of the authority that
  // signed it. The first is the one wanted.
  EXPECT_EQ(KeyFingerprint("Accepted publickey for root from 192.0.2.1 port 22 ssh2: "
                           "ED25519-CERT " +
                           key + " ID deploy (serial 7) CA ED25519 " + std::string(kOtherKey)),
            kKey);
  // Without a key the result is empty, the value the matching tests above pass for a password
  // login.
  EXPECT_EQ(KeyFingerprint("Accepted password for root from 192.0.2.1 port 22 ssh2"), "");
}

TEST(KnownSources, TheShippedExampleIsAllCommentsAndEachOfItsRulesParses) {
  std::ifstream file(KNOWN_SOURCES_EXAMPLE);
  std::stringstream text;
  text << file.rdbuf();
  // An example that could not be opened reads as empty text and would pass the check for no rules
  // below.
  ASSERT_FALSE(text.str().empty());
  std::vector<RuleProblem> problems;
  // str() copies the text without moving the read position, so the getline loop below still starts
  // at the first line.
  EXPECT_EQ(KnownSources::Parse("f", text.str(), &problems)->size(), 0u);
  // Each commented rule ("#" then a user) as the operator would uncomment it.
  std::string uncommented;
  std::string line;
  size_t rules = 0;
  while (std::getline(text, line)) {
    // "#root ..." is taken as a rule and "# text" as prose. The length test keeps a lone "#" from
    // being read past its end.
    if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
      uncommented += line.substr(1) + "\n";
      ++rules;
    }
  }
  // Both counts come from the same lines, so a commented rule that does not parse, or prose
  // written without a space after "#", makes them differ.
  EXPECT_EQ(KnownSources::Parse("f", uncommented, &problems)->size(), rules);
  // Guards against a change of layout in the example that would leave the loop with nothing to
  // find and the comparison above at 0 and 0.
  EXPECT_GE(rules, 4u);
  // One vector was passed to both parses, so this covers the file as shipped and as uncommented.
  EXPECT_TRUE(problems.empty());
}

// A folder of its own for a test's files, removed with what is in it.
class Folder {
 public:
  // mkdtemp fills in the X characters of path_ in place. The member's initializer has run by the
  // time the body is entered.
  Folder() { EXPECT_NE(mkdtemp(path_.data()), nullptr) << path_; }
  ~Folder() { std::filesystem::remove_all(path_); }
  // Each copy would remove the same folder when destroyed, the first of them while the other is
  // still in use.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_ = "/tmp/tarnwick-known-test-XXXXXX";
};

TEST(LoadKnownSources, SaysEachBadLineOnceAnUnreadableFileOnceAndHowManyRulesApply) {
  const Folder folder;
  const std::string path = folder.Path("known-sources");
  test::RecordingOutput output;
  Reporter reporter(&output);
  // A file that does not exist is reported as zero rules, not as a failure. The null third
  // argument means that no earlier rules are in effect.
  EXPECT_EQ(LoadKnownSources(path, reporter, nullptr)->size(), 0u);
  std::ofstream(path) << "root 192.0.2.10\nroot 192.0.2.\n\n* nowhere x y\n";
  EXPECT_EQ(LoadKnownSources(path, reporter, nullptr)->size(), 1u);
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(mkfifo((path + ".fifo").c_str(), 0600), 0);
  EXPECT_EQ(LoadKnownSources(path + ".fifo", reporter, nullptr)->size(), 0u);  // never waits on it
  // The whole log is compared, so a message given twice or an extra line fails the test as well.
  EXPECT_EQ(output.Log(),
            "已知来源: " + path + ", 0条规则\n" + "已知来源文件中的行无效, 已忽略: " + path +
                ":2: not an address: 8 bytes\n"
                "已知来源文件中的行无效, 已忽略: " +
                path + ":4: expected USER SOURCE [KEY], found 4 words\n" + "已知来源: " + path +
                ", 1条规则\n" + "读取已知来源文件失败, 没有已知来源: not a regular file: " + path +
                ".fifo\n");
  // The second line reported, the first about a bad line, is a warning about the configuration.
  EXPECT_EQ(output.Lines()[1].kind, LineKind::kConfigWarning);
}

TEST(LoadKnownSources, ALinkIsNotReadAndNoWordOfABadLineIsSaid) {
  const Folder folder;
  const std::string secrets = folder.Path("sasl_passwd");
  // Each line holds the secret in another place: inside the word read as the source, alone as a
  // user name, and where the key belongs after a good user and address.
  std::ofstream(secrets) << "[smtp.example.com]:587 mailuser:S3cretPassw0rd\n"
                            "S3cretPassw0rd\n"
                            "root 192.0.2.10 S3cretPassw0rd\n";
  const std::string link = folder.Path("known-sources");
  ASSERT_EQ(symlink(secrets.c_str(), link.c_str()), 0);
  test::RecordingOutput output;
  Reporter reporter(&output);
  // The target is readable, so the empty result comes from refusing the link. Opening a link with
  // O_NOFOLLOW gives this error text.
  EXPECT_EQ(LoadKnownSources(link, reporter, nullptr)->size(), 0u);
  EXPECT_EQ(output.Log(), "读取已知来源文件失败, 没有已知来源: cannot open " + link +
                              ": too many levels of symbolic links\n");
  // The same lines in the file itself: each said by what is wrong alone.
  EXPECT_EQ(LoadKnownSources(secrets, reporter, nullptr)->size(), 0u);
  const std::string log = output.Log();
  // The log is searched for fragments, so even part of a word quoted in a message would be found.
  EXPECT_EQ(log.find("S3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("mailuser"), std::string::npos) << log;
  // Here user and address are in order and only the key is wrong, which leaves the secret as the
  // word to complain about. Its length, 14 bytes, is all that is said.
  EXPECT_NE(log.find(secrets + ":3: not a key fingerprint (SHA256: and 43 base64 digits): 14 "
                               "bytes\n"),
            std::string::npos)
      << log;
}

TEST(LoadKnownSources, AFloodOfBadLinesNamesAFewAndCountsTheRest) {
  const Folder folder;
  const std::string path = folder.Path("known-sources");
  {
    // The inner block ends the stream's life, so that its buffer is written out before the file is
    // loaded.
    std::ofstream file(path);
    file << "root 192.0.2.10\n";
    for (int i = 0; i < 1000; ++i) file << "word\n";
  }
  test::RecordingOutput output;
  Reporter reporter(&output);
  EXPECT_EQ(LoadKnownSources(path, reporter, nullptr)->size(), 1u);
  std::string expected;
  // The bad lines are 2 to 1001. The first five are named, and the other 995 are covered by one
  // line.
  for (int line = 2; line <= 6; ++line) {
    expected += "已知来源文件中的行无效, 已忽略: " + path + ":" + std::to_string(line) +
                ": expected USER SOURCE [KEY], found 1 words\n";
  }
  expected += "已知来源文件中还有995行无效, 已忽略: " + path + "\n";
  expected += "已知来源: " + path + ", 1条规则\n";
  EXPECT_EQ(output.Log(), expected);
  // Index 5 is the line with the count, after the five that were named; it is a warning like them.
  EXPECT_EQ(output.Lines()[5].kind, LineKind::kConfigWarning);
}

// Rewrites `path` in place with `text` as the first read of it begins, before
// that read runs, as an editor that saves in place while a reload reads the
// file. Watching reads takes CAP_SYS_ADMIN: ok() is false without it.
class RewriteAtFirstRead {
 public:
  RewriteAtFirstRead(std::string path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {
    // The content class is needed for permission events, in which the kernel holds the reading
    // thread until an answer is written. The second set of flags is for the descriptors that come
    // with the events.
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0 &&
        fanotify_mark(fd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path_.c_str()) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // Started last, since Serve uses the other members at once from its own thread.
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: Serve polls fd_ until it sees stop_, so the descriptor can be closed only
  // after the thread has ended.
  ~RewriteAtFirstRead() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  RewriteAtFirstRead(const RewriteAtFirstRead&) = delete;
  RewriteAtFirstRead& operator=(const RewriteAtFirstRead&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  // Answers every read of the file with "allow", the first once the file is
  // rewritten.
  void Serve() {
    bool rewritten = false;
    while (!stop_) {
      pollfd ready = {.fd = fd_, .events = POLLIN, .revents = 0};
      // The wait is cut at 10 milliseconds so that stop_ is seen soon; a timeout or an error just
      // goes round again.
      if (poll(&ready, 1, 10) <= 0) continue;
      alignas(fanotify_event_metadata) char events[4096];
      ssize_t size = read(fd_, events, sizeof events);
      // One read can bring several events. If it fails, size is negative, FAN_EVENT_OK is false
      // and the loop body is skipped.
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(events);
           FAN_EVENT_OK(event, size); event = FAN_EVENT_NEXT(event, size)) {
        if (!rewritten) {
          // Runs while the reader is held, since no answer has been written yet. The temporary
          // stream is closed at the end of the statement, so the new text is in the file before
          // the read goes on. Only reads are watched, so this write does not wait for an answer
          // from its own thread. Truncating keeps the same inode, which the reader already has
          // open.
          std::ofstream(path_, std::ios::trunc) << text_;
          rewritten = true;
        }
        // The kernel matches the answer to the waiting read by the event's descriptor, so that
        // must stay open until the answer is written.
        const fanotify_response allow = {.fd = event->fd, .response = FAN_ALLOW};
        EXPECT_EQ(write(fd_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
        // Each event brings a new open descriptor that belongs to this process, so each has to be
        // closed.
        close(event->fd);
      }
    }
  }

  const std::string path_;
  const std::string text_;
  int fd_ = -1;
  // Set by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

TEST(LoadKnownSources, AFileRewrittenWhileItIsReadLeavesTheRulesInEffect) {
  const Folder folder;
  const std::string path = folder.Path("known-sources");
  std::ofstream(path) << "root 192.0.2.10\nroot 192.0.2.11\nroot 192.0.2.12\n";
  test::RecordingOutput output;
  Reporter reporter(&output);
  // Loaded before the watch is set, so this read goes through undisturbed and gives the three
  // rules to fall back on.
  const std::shared_ptr<const KnownSources> previous = LoadKnownSources(path, reporter, nullptr);
  ASSERT_EQ(previous->size(), 3u);
  {
    // The reading finds the file cut short, as a writer that has written
    // only its first line leaves it.
    const RewriteAtFirstRead rewrite(path, "root 192.0.2.10\n");
    // Skipping ends the test here, so the checks below run only where the rewrite can happen.
    if (!rewrite.ok()) GTEST_SKIP() << "reads cannot be watched here (fanotify needs root)";
    // Compares pointers: the very object passed in comes back, not a new one with equal rules. The
    // cut file alone would have parsed without a problem to one rule, and the other two would have
    // been lost unnoticed.
    EXPECT_EQ(LoadKnownSources(path, reporter, previous), previous);
  }
  // Once it is still, the next reading takes it.
  EXPECT_EQ(LoadKnownSources(path, reporter, previous)->size(), 1u);
  // The kept rules are reported with their count, 3, and the disturbed reading adds no line of its
  // own about rules loaded.
  EXPECT_EQ(output.Log(), "已知来源: " + path + ", 3条规则\n" +
                              "已知来源文件在读取时被改动, 沿用原有的3条规则: " + path + "\n" +
                              "已知来源: " + path + ", 1条规则\n");
  EXPECT_EQ(output.Lines()[1].kind, LineKind::kConfigWarning);
}

}  // namespace
}  // namespace tarnwick::monitor
