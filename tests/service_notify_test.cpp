/*
 * Plays the service manager's side of the notify protocol: a Listener binds a datagram socket, a
 * ServiceNotifier sends to it, and the test compares the queued datagrams. The listener must be
 * bound before the first send, since a notifier without a receiver drops its messages silently.
 */
#include "internal/base/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace tarnwick::base {
namespace {

// A datagram socket bound to `name` (a path, or '@' and an abstract name), as
// a service manager listens on it.
class Listener {
 public:
  explicit Listener(const std::string& name) : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, name.data(), name.size());
    // Counts exactly the name's bytes. In an abstract name every counted byte is significant, so
    // passing the full struct size would bind a different address. The name has to fit in
    // sun_path.
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    // A leading zero byte marks an abstract name; it takes the place of '@', so the length is
    // unchanged.
    if (name[0] == '@') address.sun_path[0] = '\0';
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { close(fd_); }

  std::vector<std::string> Received() const {
    std::vector<std::string> got;
    char buf[256];
    // Each recv takes one datagram, and MSG_DONTWAIT makes an empty queue end the loop instead of
    // blocking.
    for (ssize_t n; (n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) got.emplace_back(buf, n);
    return got;
  }

 private:
  const int fd_;
};

TEST(ServiceNotifier, SendsEachStateAsOneDatagramToAPathOrAnAbstractName) {
  char dir[] = "/tmp/tarnwick-notify-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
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
    // Half of the 60 s watchdog time.
    EXPECT_EQ(notifier.KeepAliveEvery(), std::chrono::seconds(30));
  }
  // Closing a socket leaves its path behind, and rmdir needs an empty directory.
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
