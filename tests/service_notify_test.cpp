/*
 * Sends service states to a listening socket and reads them back, then checks when a keep-alive
 * interval is offered at all.
 */
#include "internal/base/service_notify.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/notify_listener.h"

namespace tarnwick::base {
namespace {

using test::Listener;

TEST(ServiceNotifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  char dir[] = "/tmp/tarnwick-notify-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  // The leading @ marks a Linux abstract socket name, which has no file to remove. The process ID
  // keeps runs at the same time apart.
  const std::string abstract = "@tarnwick-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    const ServiceNotifier notifier(name, std::chrono::seconds(60));
    notifier.Ready();
    notifier.KeepAlive();
    notifier.Stopping();
    EXPECT_EQ(manager.Received(),
              (std::vector<std::string>{"READY=1", "WATCHDOG=1", "STOPPING=1"}));
    // Half the watchdog's time, 60 s giving 30 s, so that one late keep-alive does not miss it.
    EXPECT_EQ(notifier.KeepAliveEvery(), std::chrono::seconds(30));
  }
  // rmdir takes only an empty directory, so the socket's file goes first.
  unlink(path.c_str());
  rmdir(dir);
}

TEST(ServiceNotifier, WithoutASocketOrAWatchdogThereIsNoKeepAlive) {
  EXPECT_EQ(ServiceNotifier("", std::chrono::seconds(60)).KeepAliveEvery(), std::nullopt);
  EXPECT_EQ(ServiceNotifier("/run/x", std::nullopt).KeepAliveEvery(), std::nullopt);
  // No listener: the sends go nowhere and nothing fails.
  ServiceNotifier("/nonexistent/notify", std::nullopt).Ready();
  ServiceNotifier("", std::nullopt).Ready();
}

}  // namespace
}  // namespace tarnwick::base
