/*
 * Checks a line logger by what comes out of its file descriptor. The fixture's tests log through a
 * record pair, where each write(2) shows up as a record of its own. The pipe tests shrink the pipe
 * instead, so that a long line has to go out in pieces while someone reads. A fatal line ends the
 * process, so those tests log it in a child and judge the output and the exit status.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/clock.h"
#include "tests/capture.h"

namespace tarnwick {
namespace {

using namespace std::string_literals;

// A logger on a record pair, so that each of its write(2)s can be seen.
class LoggerTest : public testing::Test {
 protected:
  std::vector<std::string> Records() const { return pair_.Records(); }
  base::Logger& logger() { return logger_; }

 private:
  RecordPair pair_;
  base::Logger logger_{pair_.fd()};
};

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
  // Writing prefix and text separately would give two records per line. The check is fatal because
  // the loop below pairs records with cases by index.
  ASSERT_EQ(records.size(), std::size(kCases));
  // "YYYY/MM/DD HH:MM:SS ": digits everywhere but at the separators.
  const auto is_prefix = [](const std::string& p) {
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
    // The prefix check indexes all 20 bytes; even the empty message gives 21, the prefix and a
    // line feed.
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
  // The second may turn on either side of the logged line, so the reading before and the one after
  // are both accepted.
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST_F(LoggerTest, LinesOfConcurrentThreadsStayWhole) {
  base::Logger& logger = this->logger();
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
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
  // A pipe reports its end, a read of 0, once every write end is closed; until then this loop
  // waits. An error ends it too.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  return text;
}

TEST(Logger, CompletesALongLineOnAFullNonBlockingPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);  // as a descriptor may be inherited
  std::string got;
  // Has to run alongside Log: the message is 262144 bytes, far more than the pipe holds, so
  // somebody must keep making room.
  std::thread reader([&] { got = ReadAll(fds[0]); });
  const std::string message(256 * 1024, 'x');
  base::Logger(fds[1]).Log(message);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ASSERT_EQ(got.size(), 20 + message.size() + 1);
  EXPECT_EQ(got.substr(20), message + "\n");
}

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
    // Detached because this temporary dies at the end of the statement, and destroying a joinable
    // std::thread calls std::terminate.
    std::thread([&] { logger.Log(long_line); }).detach();
    for (int queued = 0; queued < capacity;) ioctl(fds[0], FIONREAD, &queued);
    if (write(ready[1], "r", 1) != 1) _exit(2);
    logger.Fatal("fatal");
  }
  // With this copy open, ReadAll would not see the end after the child exits. Closing ready[1]
  // likewise lets the read below return 0 if the child dies early.
  close(fds[1]);
  close(ready[1]);
  char byte;
  // Reading fds[0] before this byte arrives would drain the pipe that the child is waiting to see
  // full.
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

// EXPECT_EXIT runs the statement in a child process and matches the text against the child's
// standard error.
TEST(LoggerDeathTest, FatalLogsTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(base::Fatal("启动SSH监控器失败: boom"), testing::ExitedWithCode(1),
              "启动SSH监控器失败: boom");
}

}  // namespace
}  // namespace tarnwick
