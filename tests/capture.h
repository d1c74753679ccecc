#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

// Sends everything written to `fd` (1 or 2) into a memory file while in scope,
// so a test sees the exact bytes the code under test wrote with write(2).
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(memfd_create("capture", 0)) {
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(file_, fd_);
  }
  ~FdCapture() {
    Restore();
    close(file_);
  }

  // Everything written so far.
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  const int fd_;
  const int file_;
  int saved_ = -1;
};

// Drops the logger's "YYYY/MM/DD HH:MM:SS " prefix from every line that has
// one, so tests can compare the messages exactly.
inline std::string WithoutLogPrefixes(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    std::string line = log.substr(at, end - at);
    if (line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
        line[13] == ':' && line[16] == ':' && line[19] == ' ') {
      line.erase(0, 20);
    }
    out += line;
    at = end;
  }
  return out;
}
