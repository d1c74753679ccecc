/*
 * Writes timestamped lines straight to a descriptor. Log and Fatal both format the line before
 * taking the lock, then pass it to WriteFully, which carries on after partial writes, interrupts
 * and a full non-blocking descriptor. The free functions share one logger on standard error.
 */
#include "internal/base/log.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include "internal/base/clock.h"

namespace tarnwick::base {

void WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    // A descriptor inherited in non-blocking mode is full: wait for room, as a
    // blocking write would.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable = {.fd = fd, .events = POLLOUT, .revents = 0};
      if (poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

std::string Logger::FormatLine(std::string_view message) {
  std::string line;
  // The prefix takes 20 bytes (10 for the date, 8 for the time, two spaces), and the last one is
  // for the line feed.
  line.reserve(20 + message.size() + 1);
  AppendLogPrefix(&line);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::Log(std::string_view message) {
  const std::string line = FormatLine(message);
  std::lock_guard<std::mutex> lock(mu_);
  WriteFully(fd_, line);
}

void Logger::Fatal(std::string_view message) {
  const std::string line = FormatLine(message);
  // Locked without a guard, since _exit never returns to release it.
  mu_.lock();
  WriteFully(fd_, line);
  _exit(1);
}

Logger& StdLogger() {
  static Logger* const logger = new Logger(STDERR_FILENO);
  return *logger;
}

void Log(std::string_view message) { StdLogger().Log(message); }

void Fatal(std::string_view message) { StdLogger().Fatal(message); }

}  // namespace tarnwick::base
