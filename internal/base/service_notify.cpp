#include "internal/base/service_notify.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace tarnwick::base {
namespace {

// The value of `name` as a positive decimal number, or nothing.
std::optional<uint64_t> EnvNumber(const char* name) {
  const char* text =
      getenv(name);  // NOLINT(concurrency-mt-unsafe): read once, before threads write none
  if (text == nullptr) return std::nullopt;
  uint64_t value = 0;
  const char* end = text + strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  // The whole text must be the number: "30s" stops before the end and is refused, as are zero and
  // a value too large for 64 bits.
  if (error != std::errc() || at != end || value == 0) return std::nullopt;
  return value;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string socket_path,
                                 std::optional<std::chrono::microseconds> watchdog)
    : socket_path_(std::move(socket_path)), watchdog_(watchdog) {}

ServiceNotifier& ServiceNotifier::Default() {
  static ServiceNotifier* const notifier = [] {
    const char* socket = getenv("NOTIFY_SOCKET");  // NOLINT(concurrency-mt-unsafe)
    std::optional<std::chrono::microseconds> watchdog;
    if (const std::optional<uint64_t> usec = EnvNumber("WATCHDOG_USEC")) {
      const std::optional<uint64_t> pid = EnvNumber("WATCHDOG_PID");
      // Without a usable WATCHDOG_PID the interval is taken as meant for this process.
      if (!pid || *pid == static_cast<uint64_t>(getpid())) {
        watchdog = std::chrono::microseconds(*usec);
      }
    }
    return new ServiceNotifier(socket != nullptr ? socket : "", watchdog);
  }();
  return *notifier;
}

std::optional<std::chrono::microseconds> ServiceNotifier::KeepAliveEvery() const {
  if (socket_path_.empty() || !watchdog_) return std::nullopt;
  return *watchdog_ / 2;
}

void ServiceNotifier::Send(std::string_view state) const {
  if (socket_path_.empty()) return;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  // A path that fills the array exactly is refused too, which leaves room for its closing NUL.
  if (socket_path_.size() >= sizeof address.sun_path) return;
  memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
  // "/run/x" counts 6 bytes plus the NUL added below; "@abc" counts just its 4.
  socklen_t length = offsetof(sockaddr_un, sun_path) + socket_path_.size();
  if (address.sun_path[0] == '@') {
    address.sun_path[0] = '\0';  // an abstract name: no trailing NUL counted
  } else {
    ++length;
  }
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  (void)sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
               length);
  close(fd);
}

void KeepAliveTimer::IfDue() {
  if (notifier_ == nullptr) return;
  const std::optional<std::chrono::microseconds> every = notifier_->KeepAliveEvery();
  if (!every) return;
  const Pacing::Clock::time_point now = pacing_->Now();
  if (kept_alive_at_ && now - *kept_alive_at_ < *every) return;
  notifier_->KeepAlive();
  kept_alive_at_ = now;
}

}  // namespace tarnwick::base
