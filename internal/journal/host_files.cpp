#include "internal/journal/host_files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/base/errno_text.h"

namespace tarnwick::journal {
namespace {

bool IsIdName(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

constexpr std::string_view kRemotePrefix = "remote-";

}  // namespace

std::optional<HostOfFile> HostOf(std::string_view file_name) {
  for (const std::string_view suffix :
       {std::string_view(".journal"), std::string_view(".journal~")}) {
    if (!file_name.ends_with(suffix)) continue;
    std::string_view base = file_name.substr(0, file_name.size() - suffix.size());
    // Archived and set-aside files add "@..." to the name of the file they were.
    base = base.substr(0, base.find('@'));
    if (base.empty()) return std::nullopt;
    std::string_view shown = base;
    if (shown.starts_with(kRemotePrefix) && shown.size() > kRemotePrefix.size()) {
      shown.remove_prefix(kRemotePrefix.size());
    }
    return HostOfFile{std::string(base), std::string(shown)};
  }
  return std::nullopt;
}

namespace {

constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class WatchedDirectory final : public HostDirectory {
 public:
  WatchedDirectory(std::string path, int inotify_fd)
      : path_(std::move(path)), inotify_fd_(inotify_fd) {}
  WatchedDirectory(const WatchedDirectory&) = delete;
  WatchedDirectory& operator=(const WatchedDirectory&) = delete;
  ~WatchedDirectory() override { close(inotify_fd_); }

  base::Status WatchTop() {
    if (!Watch(path_, "")) {
      return base::Status::Error("cannot watch " + path_ + ": " + base::ErrnoText(errno));
    }
    return base::Status::OK();
  }

  std::map<std::string, HostFiles> Scan() override {
    std::map<std::string, HostFiles> hosts;
    // The directory itself, watched anew when it was removed and made again.
    Watch(path_, "");
    ScanOne(path_, "", &hosts);
    for (auto& [key, host] : hosts) {
      std::sort(host.files.begin(), host.files.end(),
                [](const JournalFile& a, const JournalFile& b) { return a.path < b.path; });
    }
    return hosts;
  }

  bool Rewatch() override {
    struct stat st;
    if (stat(path_.c_str(), &st) != 0) return false;
    if (watched_top_ && st.st_dev == top_device_ && st.st_ino == top_inode_) return false;
    return Watch(path_, "");
  }

  const Changes& Wait(std::chrono::milliseconds longest) override {
    changes_.written.clear();
    changes_.names = false;
    written_paths_.clear();
    written_ends_.clear();
    pollfd watched = {.fd = inotify_fd_, .events = POLLIN, .revents = 0};
    if (poll(&watched, 1, static_cast<int>(longest.count())) > 0) Drain();
    size_t begin = 0;
    for (const size_t end : written_ends_) {
      changes_.written.push_back(std::string_view(written_paths_).substr(begin, end - begin));
      begin = end;
    }
    return changes_;
  }

 private:
  void ScanOne(const std::string& directory, const std::string& sub,
               std::map<std::string, HostFiles>* hosts) {
    DIR* d = opendir(directory.c_str());
    if (d == nullptr) return;
    const int fd = dirfd(d);
    // readdir is safe on a stream of this thread's own.
    while (const dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
      const std::string_view name = e->d_name;
      struct stat st;
      // Never through a link: only what is in the directory itself is followed.
      if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!sub.empty() || !IsIdName(name)) continue;
        const std::string inner = directory + "/" + std::string(name);
        Watch(inner, std::string(name) + "/");
        ScanOne(inner, std::string(name) + "/", hosts);
        continue;
      }
      if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
      if (const std::optional<HostOfFile> host = HostOf(name)) {
        HostFiles& files = (*hosts)[sub + host->key];
        files.name = host->name;
        files.files.push_back(
            {.path = directory + "/" + std::string(name), .device = st.st_dev, .inode = st.st_ino});
      }
    }
    closedir(d);
  }

  // Watches `directory` ("<path>/<sub>"). A directory watched already keeps
  // its watch: inotify gives the same descriptor for the same inode.
  bool Watch(const std::string& directory, const std::string& sub) {
    const int wd = inotify_add_watch(inotify_fd_, directory.c_str(), kWatched);
    if (wd < 0) return false;
    directories_[wd] = path_ + "/" + sub;
    struct stat st;
    if (sub.empty() && stat(directory.c_str(), &st) == 0) {
      watched_top_ = true;
      top_device_ = st.st_dev;
      top_inode_ = st.st_ino;
    }
    return true;
  }

  // Reads every event there is, without waiting.
  void Drain() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t n = read(inotify_fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Take(*event);
      }
    }
  }

  void Take(const inotify_event& event) {
    if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
      if ((event.mask & IN_IGNORED) != 0) directories_.erase(event.wd);
      changes_.names = true;
      return;
    }
    const auto directory = directories_.find(event.wd);
    if (directory == directories_.end() || event.len == 0) return;
    if ((event.mask & IN_MODIFY) != 0) {
      const size_t begin = written_paths_.size();
      written_paths_.append(directory->second);
      written_paths_.append(event.name);
      // A writer's notices of one entry come one after the other: once.
      if (LastWritten() == std::string_view(written_paths_).substr(begin)) {
        written_paths_.resize(begin);
      } else {
        written_ends_.push_back(written_paths_.size());
      }
    } else {
      changes_.names = true;
    }
  }

  const std::string path_;
  const int inotify_fd_;
  std::map<int, std::string> directories_;  // watch descriptor -> "<path>/" or "<path>/<id>/"
  // The path taken last in this wait; empty when none was.
  std::string_view LastWritten() const {
    if (written_ends_.empty()) return {};
    const size_t begin = written_ends_.size() < 2 ? 0 : written_ends_[written_ends_.size() - 2];
    return std::string_view(written_paths_).substr(begin, written_ends_.back() - begin);
  }

  Changes changes_;                   // of the last Wait
  std::string written_paths_;         // the paths written to in this wait, one after the other
  std::vector<size_t> written_ends_;  // where each ends in written_paths_
  // The directory itself as last watched.
  bool watched_top_ = false;
  dev_t top_device_ = 0;
  ino_t top_inode_ = 0;
};

}  // namespace

base::Status OpenHostDirectory(const std::string& path, std::unique_ptr<HostDirectory>* out,
                               bool* missing) {
  *missing = false;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Status::Error("cannot watch " + path + ": " + base::ErrnoText(errno));
  auto directory = std::make_unique<WatchedDirectory>(path, fd);
  if (base::Status s = directory->WatchTop(); !s.ok()) {
    if (errno != ENOENT) return s;
    *missing = true;
  }
  *out = std::move(directory);
  return base::Status::OK();
}

}  // namespace tarnwick::journal
