#pragma once

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// A file in memory for code under test to write to with write(2), such as a
// logger's descriptor; the test reads back the exact bytes.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("capture", 0)) {}
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(fd_); }

  int fd() const { return fd_; }

  // Drops everything written so far; the next write starts the file anew.
  void Clear() const {
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) abort();
  }

  // Everything written so far.
  std::string Text() const {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }

 private:
  const int fd_;
};

// A SOCK_SEQPACKET socket pair: each write(2) to `fd()` is one record that
// Records() reads back whole, so a test sees how many writes carried what.
class RecordPair {
 public:
  RecordPair() {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) abort();
    // Room for every record of the busiest test, which reads only at its end.
    int size = 1 << 20;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  RecordPair(const RecordPair&) = delete;
  RecordPair& operator=(const RecordPair&) = delete;
  ~RecordPair() {
    close(fds_[0]);
    close(fds_[1]);
  }

  int fd() const { return fds_[0]; }

  // The records written so far and not read yet.
  std::vector<std::string> Records() const {
    std::vector<std::string> records;
    char buf[65536];
    for (ssize_t n; (n = recv(fds_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
      records.emplace_back(buf, static_cast<size_t>(n));
    }
    return records;
  }

 private:
  int fds_[2] = {-1, -1};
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
