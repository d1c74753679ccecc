#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/pacing.h"

namespace tarnwick::base {

// Tells the service manager how the service is doing, through the socket that
// $NOTIFY_SOCKET names (the datagram protocol of sd_notify(3)): readiness,
// stopping, and the watchdog's keep-alive when $WATCHDOG_USEC asks for one.
// Without $NOTIFY_SOCKET, as in a terminal, it sends nothing. Sends never
// wait and their failures are ignored: the manager alone judges silence.
// Thread-safe.
class ServiceNotifier {
 public:
  // `socket_path`: the value of $NOTIFY_SOCKET, a path or, with a leading
  // '@', an abstract socket name; empty: send nothing. `watchdog`: how often
  // the manager wants to hear from the service, if at all.
  ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog);

  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID (a watchdog meant
  // for another process is none of this one's). The process's notifier is
  // made once, at its first use.
  static ServiceNotifier& Default();

  void Ready() const { Send("READY=1"); }
  void Stopping() const { Send("STOPPING=1"); }

  // The keep-alive is due at least every half of the watchdog's interval;
  // nothing when there is no watchdog.
  std::optional<std::chrono::microseconds> KeepAliveEvery() const;
  void KeepAlive() const { Send("WATCHDOG=1"); }

 private:
  void Send(std::string_view state) const;

  const std::string socket_path_;
  const std::optional<std::chrono::microseconds> watchdog_;
};

// Sends `notifier`'s keep-alive whenever it is due on `pacing`'s clock: at
// the first call and then every KeepAliveEvery. `notifier` may be null (no
// service manager). One thread.
class KeepAliveTimer {
 public:
  KeepAliveTimer(const ServiceNotifier* notifier, Pacing* pacing)
      : notifier_(notifier), pacing_(pacing) {}
  void IfDue();

 private:
  const ServiceNotifier* const notifier_;
  Pacing* const pacing_;
  std::optional<Pacing::Clock::time_point> kept_alive_at_;
};

}  // namespace tarnwick::base
