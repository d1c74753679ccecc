/*
 * Checks text forms, time layouts, the local zone, the logger, status wrapping and the bounded
 * queue, mostly by comparing exact bytes. Zone cases run a probe program in a child process, so
 * each gets its own environment while this process keeps its own. Logger cases give the logger one
 * end of a socket pair or pipe and read the other end, where record boundaries and end of file
 * show how the writes were made.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "gtest/gtest.h"
#include "internal/base/bounded_queue.h"
#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/status.h"
#include "internal/config/config.h"
#include "internal/monitor/types.h"
#include "tests/capture.h"

extern char** environ;

namespace tarnwick {
namespace {

using namespace std::string_literals;

// Loads by absolute path, so the result does not depend on a TZDIR in the test's own environment.
// A failed load fails the test without stopping it, and the zone is then UTC.
absl::TimeZone Zone(const std::string& name) {
  absl::TimeZone zone;
  EXPECT_TRUE(absl::LoadTimeZone("/usr/share/zoneinfo/" + name, &zone)) << name;
  return zone;
}

// A time point at a civil time of `zone`, built from explicit parts.
base::TimePoint At(const absl::TimeZone& zone, absl::CivilSecond civil, int32_t nanos,
                   std::optional<int64_t> monotonic) {
  // The civil time is read in `zone`, and the fraction stays apart in nanos: 2024-03-05 09:05:03
  // in Shanghai gives 1709600703 seconds, which is 01:05:03 UTC.
  return base::TimePoint{absl::ToUnixSeconds(absl::FromCivil(civil, zone)), nanos, zone, monotonic};
}

std::string TimeText(const base::TimePoint& t) {
  std::string out;
  base::AppendTimeText(&out, t);
  return out;
}

// Goes in through the payload overload, so the forwarding to the event overload is covered too.
// The fraction 120'000'000 ns is written .12 with its trailing zeros dropped, while the monotonic
// reading 12'345'678'900 ns keeps all nine decimals.
TEST(TextForm, WorkedLoginEventRendersByteForByte) {
  monitor::SSHLoginEvent event;
  event.Timestamp = At(Zone("Asia/Shanghai"), absl::CivilSecond(2024, 3, 5, 9, 5, 3), 120'000'000,
                       12'345'678'900);
  event.Hostname = "web1";
  event.Username = "root";
  event.Method = "publickey";
  event.SourceIP = "192.0.2.7";
  event.Port = "50022";
  event.Service = "sshd";
  event.PID = "4321";
  event.Message = "Accepted publickey for root from 192.0.2.7 port 50022 ssh2";
  std::string out;
  monitor::AppendTextForm(&out, std::make_shared<const monitor::SSHLoginEvent>(event));
  EXPECT_EQ(out,
            "&{Timestamp:2024-03-05 09:05:03.12 +0800 CST m=+12.345678900 Hostname:web1 "
            "Username:root Method:publickey SourceIP:192.0.2.7 Port:50022 Service:sshd PID:4321 "
            "Message:Accepted publickey for root from 192.0.2.7 port 50022 ssh2}");
}

TEST(TextForm, EmptyFieldsAndRawBytesAreCarriedUnchanged) {
  monitor::SSHLoginEvent event;
  event.Timestamp = At(absl::UTCTimeZone(), absl::CivilSecond(2024, 1, 2, 3, 4, 5), 0, 1);
  // The explicit length keeps the NUL byte; from the bare literal the string would end before it,
  // with two bytes instead of four.
  event.Username = std::string("r\xff\x00t", 4);
  event.Message = "two\nlines %s %v";
  std::string out;
  monitor::AppendTextForm(&out, event);
  EXPECT_EQ(out,
            "&{Timestamp:2024-01-02 03:04:05 +0000 UTC m=+0.000000001 Hostname: "
            "Username:r\xff\x00t Method: SourceIP: Port: Service: PID: Message:two\nlines %s %v}"s);

  event.Message.clear();
  out.clear();
  monitor::AppendTextForm(&out, event);
  EXPECT_TRUE(out.ends_with(" PID: Message:}")) << out;
}

TEST(TextForm, AbsentPayloadIsNil) {
  std::string out;
  monitor::AppendTextForm(&out, monitor::Payload());
  EXPECT_EQ(out, "<nil>");
}

TEST(TextForm, Settings) {
  EXPECT_EQ(config::TextForm({.Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true}),
            "&{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}");
  EXPECT_EQ(config::TextForm({.Enabled = true, .DisplayOnShell = false, .AlertOnRootLogin = true}),
            "&{Enabled:true DisplayOnShell:false AlertOnRootLogin:true}");
}

// Each row uses the same civil time in its own zone, so the card time is one text for all rows
// while the offset and zone name differ. The RFC 3339 form drops the fraction and does not round:
// 999'999'999 ns still gives second 03.
TEST(TimeText, FractionMonotonicAndLayouts) {
  const absl::TimeZone shanghai = Zone("Asia/Shanghai");
  const absl::CivilSecond civil(2024, 3, 5, 9, 5, 3);
  static const struct {
    absl::TimeZone zone;
    int32_t nanos;
    std::optional<int64_t> monotonic;
    const char* text;
    const char* rfc3339;
  } kCases[] = {
      {shanghai, 0, std::nullopt, "2024-03-05 09:05:03 +0800 CST", "2024-03-05T09:05:03+08:00"},
      {shanghai, 500'000'000, std::nullopt, "2024-03-05 09:05:03.5 +0800 CST",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 1, std::nullopt, "2024-03-05 09:05:03.000000001 +0800 CST",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 999'999'999, 250'000'000, "2024-03-05 09:05:03.999999999 +0800 CST m=+0.250000000",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 0, 3'000'000'007, "2024-03-05 09:05:03 +0800 CST m=+3.000000007",
       "2024-03-05T09:05:03+08:00"},
      {shanghai, 0, -1'500'000'000, "2024-03-05 09:05:03 +0800 CST m=-1.500000000",
       "2024-03-05T09:05:03+08:00"},
      {absl::UTCTimeZone(), 0, std::nullopt, "2024-03-05 09:05:03 +0000 UTC",
       "2024-03-05T09:05:03Z"},
      {Zone("America/New_York"), 0, std::nullopt, "2024-03-05 09:05:03 -0500 EST",
       "2024-03-05T09:05:03-05:00"},
      {Zone("Asia/Kolkata"), 0, std::nullopt, "2024-03-05 09:05:03 +0530 IST",
       "2024-03-05T09:05:03+05:30"},
      {absl::FixedTimeZone(-(9 * 3600 + 30 * 60)), 0, std::nullopt,
       "2024-03-05 09:05:03 -0930 -0930", "2024-03-05T09:05:03-09:30"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const base::TimePoint t = At(c.zone, civil, c.nanos, c.monotonic);
    EXPECT_EQ(TimeText(t), c.text);
    std::string card, rfc;
    base::AppendCardTime(&card, t);
    base::AppendRFC3339(&rfc, t);
    EXPECT_EQ(card, "2024-03-05 09:05:03");
    EXPECT_EQ(rfc, c.rfc3339);
  }
}

TEST(Clock, NowReadsBothClocksInTheLocalZone) {
  const base::TimePoint a = base::Now();
  const base::TimePoint b = base::Now();
  ASSERT_TRUE(a.monotonic && b.monotonic);
  EXPECT_GE(*a.monotonic, 1);
  EXPECT_GE(*b.monotonic, *a.monotonic);
  EXPECT_GE(a.nanos, 0);
  EXPECT_LT(a.nanos, 1'000'000'000);
  EXPECT_EQ(a.zone, base::LocalZone());
  EXPECT_LE(a.unix_seconds, b.unix_seconds);
}

// Runs zone_probe for `unix_seconds` with `tz` as TZ (nullptr: unset) and
// returns its output.
std::string ProbeZone(const char* tz, int64_t unix_seconds, const char* extra_env = nullptr) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("TZ=") || std::string_view(*e).starts_with("TZDIR="))
      continue;
    env_text.emplace_back(*e);
  }
  if (tz != nullptr) env_text.push_back(std::string("TZ=") + tz);
  if (extra_env != nullptr) env_text.emplace_back(extra_env);
  std::vector<char*> envp;
  // The pointers refer into the strings of env_text, so that vector must be complete before this
  // loop and outlive the spawn. The null pointer added last marks the end of the list.
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string seconds = std::to_string(unix_seconds);
  char nanos[] = "0";
  char* argv[] = {const_cast<char*>(ZONE_PROBE), seconds.data(), nanos, nullptr};
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, ZONE_PROBE, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[512];
  // Reads to the end before waiting for the child, which could otherwise block on a full pipe
  // while the parent waits for its exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

int64_t Utc(int y, int mo, int d, int h, int mi, int s) {
  return absl::ToUnixSeconds(
      absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()));
}

// A TZ value that leads to no zone file gives UTC, whether it is empty, a lone colon, unknown or a
// rule string such as CST-8. A leading colon is ignored and an absolute path is accepted, both
// giving the zone of the plain name.
TEST(LocalZone, FollowsTZ) {
  const int64_t march = Utc(2024, 3, 5, 1, 5, 3);
  const std::string utc =
      "2024-03-05 01:05:03 +0000 UTC\n2024-03-05 01:05:03\n2024-03-05T01:05:03Z\n";
  const std::string shanghai =
      "2024-03-05 09:05:03 +0800 CST\n2024-03-05 09:05:03\n2024-03-05T09:05:03+08:00\n";
  static const struct {
    const char* tz;
    int64_t when;
    const char* extra_env;
    std::string expected;
  } kCases[] = {
      {"", march, nullptr, utc},
      {"UTC", march, nullptr, utc},
      {":", march, nullptr, utc},
      {"Nope/Zone", march, nullptr, utc},
      {"CST-8", march, nullptr, utc},  // a POSIX rule string, not a zone file
      {"Fixed/UTC+08:00", march, nullptr, utc},
      {"Asia/Shanghai", march, nullptr, shanghai},
      {":Asia/Shanghai", march, nullptr, shanghai},
      {"/usr/share/zoneinfo/Asia/Shanghai", march, nullptr, shanghai},
      {"Asia/Shanghai", march, "TZDIR=/nonexistent", shanghai},
      {"Asia/Dubai", march, nullptr,
       "2024-03-05 05:05:03 +0400 +04\n2024-03-05 05:05:03\n2024-03-05T05:05:03+04:00\n"},
      // Both sides of the 2024 change to daylight saving time, and far beyond
      // the zone file's table, where its footer rule applies.
      {"America/New_York", Utc(2024, 3, 10, 6, 59, 59), nullptr,
       "2024-03-10 01:59:59 -0500 EST\n2024-03-10 01:59:59\n2024-03-10T01:59:59-05:00\n"},
      {"America/New_York", Utc(2024, 3, 10, 7, 0, 0), nullptr,
       "2024-03-10 03:00:00 -0400 EDT\n2024-03-10 03:00:00\n2024-03-10T03:00:00-04:00\n"},
      {"America/New_York", Utc(2100, 7, 1, 12, 0, 0), nullptr,
       "2100-07-01 08:00:00 -0400 EDT\n2100-07-01 08:00:00\n2100-07-01T08:00:00-04:00\n"},
      {"America/New_York", Utc(2100, 12, 1, 12, 0, 0), nullptr,
       "2100-12-01 07:00:00 -0500 EST\n2100-12-01 07:00:00\n2100-12-01T07:00:00-05:00\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("TZ=") + c.tz);
    EXPECT_EQ(ProbeZone(c.tz, c.when, c.extra_env), c.expected);
  }
}

// The host's zone is not known here, so two probes are compared instead of a fixed text: one
// without TZ, one that names the file by path.
TEST(LocalZone, UnsetTZReadsEtcLocaltime) {
  const int64_t when = Utc(2024, 7, 1, 12, 0, 0);
  EXPECT_EQ(ProbeZone(nullptr, when), ProbeZone("/etc/localtime", when));
}

// A logger on one end of a SOCK_SEQPACKET socket pair. Each write(2) to it is
// one record, so a read of the other end returns exactly what one write carried.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    // Room for every record of the busiest test, which reads only at its end.
    int size = 1 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    logger_ = std::make_unique<base::Logger>(fds_[0]);
  }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }

  // The records written so far and not read yet.
  std::vector<std::string> Records() {
    std::vector<std::string> records;
    char buf[65536];
    // MSG_DONTWAIT ends the loop once nothing is queued, so the caller must make sure that the
    // writers are done.
    for (ssize_t n; (n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      records.emplace_back(buf, static_cast<size_t>(n));
    }
    return records;
  }

  base::Logger& logger() { return *logger_; }

 private:
  // Start at -1 so that TearDown, which runs even when SetUp fails, does not close an unrelated
  // descriptor.
  int fds_[2] = {-1, -1};
  std::unique_ptr<base::Logger> logger_;
};

// A message without a final line feed gets one, and one that has it gets no second; line feeds
// inside stay and still make one write. NUL, non-UTF-8 bytes and percent signs pass unchanged.
TEST_F(LoggerTest, OneWritePerLineWithPrefixAndLineFeedRule) {
  static const struct {
    std::string message;
    std::string written;
  } kCases[] = {
      {"hello", "hello\n"},
      {"ends in a line feed\n", "ends in a line feed\n"},
      {"", "\n"},
      {"embedded\nline feed", "embedded\nline feed\n"},
      {"raw \xff\xfe\x00 % %s bytes"s, "raw \xff\xfe\x00 % %s bytes\n"s},
  };
  for (const auto& c : kCases) logger().Log(c.message);
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), std::size(kCases));
  // "YYYY/MM/DD HH:MM:SS ": digits everywhere but at the separators.
  const auto is_prefix = [](const std::string& p) {
    // The letter d stands for a digit; other characters must match as they are. `p` must have at
    // least these 20 characters, which the loop over the records asserts first.
    const std::string layout = "dddd/dd/dd dd:dd:dd ";
    for (size_t i = 0; i < layout.size(); ++i) {
      if (layout[i] == 'd' ? !isdigit(static_cast<unsigned char>(p[i])) : p[i] != layout[i]) {
        return false;
      }
    }
    return true;
  };
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(records[i].size(), 20u);
    EXPECT_TRUE(is_prefix(records[i].substr(0, 20))) << records[i];
    EXPECT_EQ(records[i].substr(20), kCases[i].written);
  }
}

TEST_F(LoggerTest, PrefixIsTheLocalTimeOfTheLine) {
  const auto prefix_now = [] {
    const base::TimePoint t = base::Now();
    std::string card;
    base::AppendCardTime(&card, t);  // "YYYY-MM-DD HH:MM:SS"
    card[4] = card[7] = '/';
    return card + " ";
  };
  const std::string before = prefix_now();
  logger().Log("x");
  const std::string after = prefix_now();
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const std::string got = records[0].substr(0, 20);
  // The second may turn between the two readings, so the line may carry either one.
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST_F(LoggerTest, LinesOfConcurrentThreadsStayWhole) {
  base::Logger& logger = this->logger();
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread repeats its own letter, so a line put together from two threads would show two
      // letters.
      for (int i = 0; i < kLines; ++i) logger.Log(std::string(200, static_cast<char>('a' + t)));
    });
  }
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), size_t{kThreads * kLines});
  for (const std::string& r : records) {
    ASSERT_EQ(r.size(), 20u + 200 + 1);
    EXPECT_EQ(r.substr(20, 200), std::string(200, r[20]));
  }
}

// Reads `fd` to its end.
std::string ReadAll(int fd) {
  std::string text;
  char buf[65536];
  // Ends only when no write end is open any more, so the caller closes its own copy first or does
  // so from another thread.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

// The message is 64 times the requested pipe size and the descriptor does not block, so writes can
// come up short or fail with EAGAIN; the logger must carry on until the whole line is out.
TEST(Logger, CompletesALongLineOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // as a descriptor may be inherited
  std::string got;
  // Must run before Log, which can finish only while someone drains the pipe. The thread writes
  // `got`, so that is read only after the join.
  std::thread reader([&] { got = ReadAll(fds[0]); });
  const std::string message(256 * 1024, 'x');
  base::Logger(fds[1]).Log(message);
  // Gives the reader its end of file; joining first would wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), 20 + message.size() + 1);
  EXPECT_EQ(got.substr(20), message + "\n");
}

// Fatal ends the process, so the logging runs in a forked child and the parent checks the output
// and the exit status. The long line must come out whole, then the fatal line, then nothing.
TEST(Logger, FatalLineWaitsForTheLineBeingWrittenAndEndsTheOutput) {
  int fds[2], ready[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(pipe(ready), 0);
  const int capacity = fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  const std::string long_line(1 << 20, 'a');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // One thread is inside a line that the pipe takes only as it is read;
    // the fatal line comes while that thread waits with the pipe full.
    base::Logger logger(fds[1]);
    std::thread([&] { logger.Log(long_line); }).detach();
    // Spins until the unread bytes reach the capacity, which shows that the other thread is in the
    // middle of its line. The pipe stays full, because the parent reads it only after the byte
    // sent next.
    for (int queued = 0; queued < capacity;) ioctl(fds[0], FIONREAD, &queued);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    logger.Fatal("fatal");
  }
  // Without these closes the parent's reads would not end when the child exits: the read of
  // `ready` would hang if the child died before signalling.
  close(fds[1]);
  close(ready[1]);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);  // the child is about to log the fatal line
  close(ready[0]);
  const std::string got = WithoutLogPrefixes(ReadAll(fds[0]));
  close(fds[0]);
  int status;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_TRUE(got == long_line + "\nfatal\n")
      << got.size() << " bytes, fatal line at " << got.find("fatal");
}

// Runs in a child process; the pattern is searched for in its standard error, so text before it
// does not matter.
TEST(LoggerDeathTest, FatalLogsTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(base::Fatal("启动SSH监控器失败: boom"), testing::ExitedWithCode(1),
              "启动SSH监控器失败: boom");
}

TEST(Status, WrapPutsContextBeforeAFailureAndLeavesSuccessAlone) {
  const base::Status failed = base::Status::Error("cause").Wrap("inner").Wrap("outer");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "outer: inner: cause");
  const base::Status ok = base::Status::OK().Wrap("context");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(BoundedQueue, FirstInFirstOutAndPutWaitsWhileFull) {
  base::BoundedQueue<int> queue(3);
  for (int i = 0; i < 3; ++i) queue.Put(i);
  // The queue is full, so this blocks. Waiting until the queue counts a blocked put makes the size
  // check below certain to come after the attempt.
  std::thread sender([&queue] { queue.Put(3); });
  while (queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  EXPECT_EQ(queue.size(), 3u);  // the fourth waits for room
  // Frees the slot the sender waits for; joining before this would deadlock.
  EXPECT_EQ(queue.Take(), 0);
  sender.join();
  EXPECT_EQ(queue.TEST_waiting_puts(), 0u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(queue.Take(), i);
}

TEST(BoundedQueue, TakeWaitsForAPut) {
  base::BoundedQueue<std::string> queue(1);
  std::string got;
  std::thread receiver([&] { got = queue.Take(); });
  queue.Put("late");
  receiver.join();
  EXPECT_EQ(got, "late");
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tarnwick
