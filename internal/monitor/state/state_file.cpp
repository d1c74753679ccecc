#include "internal/monitor/state/state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "internal/monitor/state/safe_file.h"

namespace tarnwick::monitor {
namespace {

// The value of line "<name>=<value>" at the start of `*rest`; moves past it.
std::optional<std::string_view> TakeLine(std::string_view* rest, std::string_view name) {
  const size_t end = rest->find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end + 1);
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::optional<uint64_t> Number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [at, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || at != text->data() + text->size()) return std::nullopt;
  return value;
}

constexpr const char* kName = "position";
// The line after the three of a position that is a place only.
constexpr std::string_view kPlaceOnlyLine = "place=any\n";
constexpr const char* kSeenName = "seen-sources";
constexpr const char* kSeenTemporaryName = "seen-sources.new";
constexpr const char* kHostsName = "hosts";
constexpr std::string_view kHostSuffix = ".position";

// The longest file name a host's position may have, with ".new" after it:
// what every Linux file system takes (255 bytes).
constexpr size_t kLongestHostFileName = 255 - 4;

// `key` as a file name: letters, digits and "-_.:" as they are, every other
// byte as %XX, and the suffix, so that no key names "." or "..", a link
// elsewhere or another key's file. A name too long for a file system keeps
// its start and ends in "~" and a hash of the whole key instead.
std::string HostFileName(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == ':') {
      name += c;
    } else {
      name += '%';
      name += kHex[u >> 4];
      name += kHex[u & 15];
    }
  }
  if (name.size() + kHostSuffix.size() > kLongestHostFileName) {
    uint64_t hash = 14695981039346656037u;  // FNV-1a, 64 bits
    for (const char c : key) {
      hash ^= static_cast<unsigned char>(c);
      hash *= 1099511628211u;
    }
    // Cut at 128 bytes, never inside a "%XX".
    size_t keep = 128;
    if (name[keep - 1] == '%') {
      keep -= 1;
    } else if (name[keep - 2] == '%') {
      keep -= 2;
    }
    name.resize(keep);
    name += '~';
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(hash >> shift) & 15];
  }
  name += kHostSuffix;
  return name;
}

}  // namespace

PositionFile::PositionFile(int directory_fd, const std::string& directory, std::string name)
    : directory_fd_(directory_fd),
      name_(std::move(name)),
      temporary_name_(name_ + ".new"),
      path_(directory + "/" + name_),
      temporary_path_(directory + "/" + temporary_name_) {}

base::Status PositionFile::Load(std::optional<Position>* out) {
  out->reset();
  // Neither through a link nor waiting on a FIFO: only a regular file of its
  // own is a saved position.
  std::string text;
  bool missing = false;
  if (base::Status s = ReadRegularFile(directory_fd_, name_.c_str(), path_, /*follow=*/false, 65535,
                                       &text, &missing);
      !s.ok() || missing) {
    return s;
  }
  std::string_view rest = text;
  const std::optional<std::string_view> cursor = TakeLine(&rest, "cursor");
  const std::optional<uint64_t> realtime = Number(TakeLine(&rest, "realtime"));
  const std::optional<uint64_t> monotonic = Number(TakeLine(&rest, "monotonic"));
  // A place only says so on a line of its own.
  bool place_only = false;
  if (rest.starts_with(kPlaceOnlyLine)) {
    place_only = true;
    rest.remove_prefix(kPlaceOnlyLine.size());
  }
  // Line feeds may follow, to the length of a longer one saved before.
  const bool padding_only = rest.find_first_not_of('\n') == std::string_view::npos;
  if (!cursor || cursor->empty() || !realtime || !monotonic || !padding_only) {
    return base::Status::Error("not a saved position: " + path_);
  }
  *out = Position{std::string(*cursor), *realtime, *monotonic, place_only};
  return base::Status::OK();
}

base::Status PositionFile::Save(const Position& position) {
  if (position.cursor.empty() || position.cursor.find('\n') != std::string::npos) {
    return base::Status::Error("not a position to save: " + position.cursor);
  }
  std::string text = "cursor=" + position.cursor +
                     "\nrealtime=" + std::to_string(position.realtime_usec) +
                     "\nmonotonic=" + std::to_string(position.monotonic_usec) + "\n";
  if (position.place_only) text += kPlaceOnlyLine;
  if (RewriteInPlace(directory_fd_, name_.c_str(), text, &made_, &held_fd_)) {
    return base::Status::OK();
  }
  // Whatever is left under the temporary name (a file a kill left half
  // written, or a link or a FIFO put there) is removed, never written
  // through: the new file is made exclusively, and says why when it cannot be.
  return ReplaceFile(directory_fd_, name_.c_str(), temporary_name_.c_str(), path_, temporary_path_,
                     text, &made_);
}

void PositionFile::Rest() {
  if (held_fd_ >= 0) close(held_fd_);
  held_fd_ = -1;
}

StateFile::StateFile(std::string directory, int directory_fd)
    : directory_(std::move(directory)),
      directory_fd_(directory_fd),
      position_(directory_fd, directory_, kName),
      seen_path_(directory_ + "/" + kSeenName),
      seen_temporary_path_(directory_ + "/" + kSeenTemporaryName) {}

StateFile::~StateFile() {
  if (hosts_fd_ >= 0) close(hosts_fd_);
  close(directory_fd_);
}

base::Status StateFile::Open(const std::string& directory, std::unique_ptr<StateFile>* out,
                             bool* held) {
  *held = false;
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FileFailure("cannot open", directory, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      *held = true;
      return base::Status::Error(directory + ": held by another process");
    }
    return FileFailure("cannot lock", directory, error);
  }
  out->reset(new StateFile(directory, fd));
  return base::Status::OK();
}

base::Status StateFile::LoadSeen(std::string* text, bool* missing) {
  return ReadRegularFile(directory_fd_, kSeenName, seen_path_, /*follow=*/false, kLargestSeenFile,
                         text, missing);
}

base::Status StateFile::SaveSeen(std::string_view text) {
  return ReplaceFile(directory_fd_, kSeenName, kSeenTemporaryName, seen_path_, seen_temporary_path_,
                     text, &seen_made_);
}

base::Status StateFile::AppendSeen(std::string_view lines) {
  return AppendToFile(directory_fd_, kSeenName, seen_path_, &seen_made_, lines);
}

base::Status StateFile::OpenHosts() {
  if (hosts_fd_ >= 0) return base::Status::OK();
  const std::string shown = directory_ + "/" + kHostsName;
  if (mkdirat(directory_fd_, kHostsName, 0700) != 0 && errno != EEXIST) {
    return FileFailure("cannot make", shown, errno);
  }
  // O_NOFOLLOW: a link put in its place is refused, not followed elsewhere.
  const int fd = openat(directory_fd_, kHostsName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return FileFailure("cannot open", shown, errno);
  hosts_fd_ = fd;
  if (DIR* d = fdopendir(fcntl(fd, F_DUPFD_CLOEXEC, 0))) {
    while (const dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): its own stream
      if (std::string_view(e->d_name).ends_with(kHostSuffix)) kept_hosts_ = true;
    }
    closedir(d);
  }
  return base::Status::OK();
}

std::unique_ptr<PositionStore> StateFile::HostStore(std::string_view key, base::Status* error) {
  *error = OpenHosts();
  if (!error->ok()) return nullptr;
  return std::make_unique<PositionFile>(hosts_fd_, directory_ + "/" + kHostsName,
                                        HostFileName(key));
}

bool StateFile::KeptHosts() { return OpenHosts().ok() && kept_hosts_; }

}  // namespace tarnwick::monitor
