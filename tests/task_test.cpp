#include "cmd/tarnwick/task.h"

#include <sys/resource.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "internal/monitor/output/report.h"

namespace tarnwick {
namespace {

// The daemon's terminal form: fatal lines on standard error.
monitor::Reporter& StandardReporter() {
  static monitor::TerminalOutput* const output =
      new monitor::TerminalOutput(&base::StdLogger(), STDOUT_FILENO);
  static monitor::Reporter* const reporter = new monitor::Reporter(output);
  return *reporter;
}

// Keeps the death test's child alive while its task runs.
[[noreturn]] void WaitForever() {
  for (;;) pause();
}

TEST(TaskDeathTest, AnExceptionThatEscapesATaskEndsTheProcessWithALine) {
  EXPECT_EXIT(
      {
        const auto boom = [] { throw std::runtime_error("boom"); };
        StartTask("测试任务", boom, StandardReporter());
        WaitForever();
      },
      testing::ExitedWithCode(1), "测试任务异常终止: boom\n");
  EXPECT_EXIT(
      {
        const auto throw_int = [] { throw 42; };
        StartTask("测试任务", throw_int, StandardReporter());
        WaitForever();
      },
      testing::ExitedWithCode(1), "测试任务异常终止: unknown exception\n");
}

// Becomes `uid`, which may run one process: itself. Exits with status 2 when it cannot.
void BecomeUserWithOneProcess(uid_t uid) {
  const rlimit one = {1, 1};
  if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0 ||
      setrlimit(RLIMIT_NPROC, &one) != 0) {
    _exit(2);
  }
}

TEST(TaskDeathTest, ATaskThatCannotStartEndsTheProcessWithALine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a process limit";
  // A user of its own, so that no process elsewhere counts against its limit.
  const uid_t uid = 200000 + std::random_device()() % 100000;
  EXPECT_EXIT(
      {
        BecomeUserWithOneProcess(uid);
        const auto nothing = [] {};
        StartTask("测试任务", nothing, StandardReporter());
        _exit(0);
      },
      testing::ExitedWithCode(1), "启动测试任务失败: resource temporarily unavailable\n");
}

}  // namespace
}  // namespace tarnwick
