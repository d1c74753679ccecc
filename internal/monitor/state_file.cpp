/*
 * Keeps one position in a directory that stays locked while the object lives. Open takes the lock
 * without waiting and hands the locked descriptor to the new object, whose destructor closes it.
 * Load and Save go through that descriptor with openat, unlinkat and renameat, so both act on the
 * locked directory even if its path comes to name another; the stored path strings serve only
 * error messages. Save writes three lines in a fixed order, and Load takes them back in that order
 * with TakeLine and Number, refusing anything else.
 */
#include "internal/monitor/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "internal/base/errno_text.h"

namespace tarnwick::monitor {
namespace {

// Takes the error as a number because callers must copy errno before a close or unlinkat that may
// overwrite it.
base::Status Failed(std::string_view what, const std::string& path, int error) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += base::ErrnoText(error);
  return base::Status::Error(std::move(text));
}

// The value of line "<name>=<value>" at the start of `*rest`; moves past it.
std::optional<std::string_view> TakeLine(std::string_view* rest, std::string_view name) {
  const size_t end = rest->find('\n');
  // A line without its newline is refused: "monotonic=1234" cut to "monotonic=12" would otherwise
  // pass as 12.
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
  // from_chars stops at the first non-digit, so "12x" yields 12 with at short of the end; a value
  // over 64 bits sets error. Both give nothing.
  if (error != std::errc() || at != text->data() + text->size()) return std::nullopt;
  return value;
}

constexpr const char* kName = "position";
constexpr const char* kTemporaryName = "position.new";

}  // namespace

// The paths are built from directory_, not from the parameter, which has been moved from; this
// relies on directory_ being declared before them.
StateFile::StateFile(std::string directory, int directory_fd)
    : directory_(std::move(directory)),
      directory_fd_(directory_fd),
      path_(directory_ + "/" + kName),
      temporary_path_(directory_ + "/" + kTemporaryName) {}

StateFile::~StateFile() { close(directory_fd_); }

base::Status StateFile::Open(const std::string& directory, std::unique_ptr<StateFile>* out,
                             bool* held) {
  *held = false;
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("cannot open", directory, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) {
      *held = true;
      return base::Status::Error(directory + ": held by another process");
    }
    return Failed("cannot lock", directory, error);
  }
  out->reset(new StateFile(directory, fd));
  return base::Status::OK();
}

std::optional<std::string> StateFile::DirectoryFromEnvironment() {
  const char* directories = getenv("STATE_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
  if (directories == nullptr) return std::nullopt;
  const std::string_view all(directories);
  // Without a colon, find gives npos and substr keeps the whole text; "/a:/b" gives "/a", and
  // ":/b" gives an empty first part, refused below.
  const std::string_view first = all.substr(0, all.find(':'));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

base::Status StateFile::Load(std::optional<Position>* out) {
  out->reset();
  // Neither through a link nor waiting on a FIFO: only a regular file of its
  // own is a saved position.
  const int fd =
      openat(directory_fd_, kName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return base::Status::OK();
    return Failed("cannot open", path_, errno);
  }
  struct stat st;
  // Checks the opened descriptor, not the name, so the file judged is the file read. A link has
  // already failed at openat; a FIFO opens and is turned away here.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Status::Error("not a regular file: " + path_);
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
    text.append(buf, static_cast<size_t>(n));
  }
  const int read_error = errno;
  close(fd);
  if (n < 0) return Failed("cannot read", path_, read_error);
  std::string_view rest = text;
  const std::optional<std::string_view> cursor = TakeLine(&rest, "cursor");
  const std::optional<uint64_t> realtime = Number(TakeLine(&rest, "realtime"));
  const std::optional<uint64_t> monotonic = Number(TakeLine(&rest, "monotonic"));
  if (!cursor || cursor->empty() || !realtime || !monotonic || !rest.empty()) {
    return base::Status::Error("not a saved position: " + path_);
  }
  *out = Position{std::string(*cursor), *realtime, *monotonic};
  return base::Status::OK();
}

base::Status StateFile::Save(const Position& position) {
  // A newline in the cursor would break the format: "a\nb" would load as cursor "a", with "b"
  // where the realtime line must stand, and Load would refuse the file.
  if (position.cursor.empty() || position.cursor.find('\n') != std::string::npos) {
    return base::Status::Error("not a position to save: " + position.cursor);
  }
  std::string text = "cursor=" + position.cursor +
                     "\nrealtime=" + std::to_string(position.realtime_usec) +
                     "\nmonotonic=" + std::to_string(position.monotonic_usec) + "\n";
  // Whatever is left under the temporary name (a file a kill left half
  // written, or a link or a FIFO put there) is removed, never written
  // through: the new file is made exclusively, and says why when it cannot be.
  unlinkat(directory_fd_, kTemporaryName, 0);
  const int fd = openat(directory_fd_, kTemporaryName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return Failed("cannot create", temporary_path_, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO instead of being retried
    // forever.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      unlinkat(directory_fd_, kTemporaryName, 0);
      return Failed("cannot write", temporary_path_, error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a write error that came late, so it is checked before the rename; until then
  // the previous position file is untouched.
  if (close(fd) != 0) return Failed("cannot write", temporary_path_, errno);
  if (renameat(directory_fd_, kTemporaryName, directory_fd_, kName) != 0) {
    const int error = errno;
    unlinkat(directory_fd_, kTemporaryName, 0);
    return Failed("cannot replace", path_, error);
  }
  return base::Status::OK();
}

}  // namespace tarnwick::monitor
