#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace tarnwick::base {

// Writes all of `data` to `fd` with write(2), completing partial writes,
// retrying on EINTR and, where `fd` is non-blocking and full, waiting for room
// with poll(2); on any other failure the rest is dropped. Nothing is buffered.
void WriteFully(int fd, std::string_view data);

// A line logger: "YYYY/MM/DD HH:MM:SS " in local time, then the message, then a
// line feed unless the message already ends in one. Each line is one write(2),
// made under the logger's own lock, so lines of different threads never mix.
// The message's bytes are written as they are.
class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(std::string_view message);

  // Logs `message`, then ends the process with status 1 while still holding the
  // lock, so no other thread's line can follow the fatal one.
  [[noreturn]] void Fatal(std::string_view message);

 private:
  static std::string FormatLine(std::string_view message);

  const int fd_;
  std::mutex mu_;  // held for the write of one line
};

// The process's standard logger, on standard error. It is never destroyed, so
// threads still logging while the process ends are safe.
Logger& StdLogger();

// Logs `message` through the standard logger.
void Log(std::string_view message);

// Logs `message` as a fatal line and ends the process at once with status 1;
// nothing runs after it (no destructors, no atexit handlers).
[[noreturn]] void Fatal(std::string_view message);

}  // namespace tarnwick::base
