/*
 * Keeps one journal position in a small text file. Save writes the whole text under a temporary
 * name and then renames it into place; Load accepts only the exact form that Save writes. Failures
 * come back as a Status with the path and the system's error text. The temporary name is fixed, so
 * only one Save may run on a directory at a time.
 */
#include "internal/monitor/state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "internal/base/errno_text.h"
#include "internal/base/log.h"

namespace tarnwick::monitor {
namespace {

// Takes the error number as a value, because close, unlink and other calls made before the message
// is built may change errno.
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
  // A last line without its line feed is refused, as it may have been cut short.
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest->substr(0, end);
  rest->remove_prefix(end + 1);
  // The length test comes first so that line[name.size()] is in range. Only the '=' right after
  // the name separates: "cursor=s=1;i=2" gives "s=1;i=2". An empty value passes here, and Load
  // refuses it.
  if (line.size() <= name.size() || !line.starts_with(name) || line[name.size()] != '=') {
    return std::nullopt;
  }
  return line.substr(name.size() + 1);
}

std::optional<uint64_t> Number(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [at, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The digits must fill the whole text: "12x" stops at the x and is refused, as are a sign and a
  // value above 64 bits.
  if (error != std::errc() || at != text->data() + text->size()) return std::nullopt;
  return value;
}

}  // namespace

StateFile::StateFile(const std::string& directory)
    : path_(directory + "/position"), temporary_path_(directory + "/position.new") {}

std::unique_ptr<StateFile> StateFile::FromEnvironment() {
  const char* directories = getenv("STATE_DIRECTORY");  // NOLINT(concurrency-mt-unsafe)
  if (directories == nullptr) return nullptr;
  const std::string_view all(directories);
  // Without a colon, find returns npos and substr takes the whole text; "/a:/b" gives "/a".
  const std::string_view first = all.substr(0, all.find(':'));
  if (first.empty()) return nullptr;
  return std::make_unique<StateFile>(std::string(first));
}

base::Status StateFile::Load(std::optional<Position>* out) {
  // Cleared first, so a missing file or an error leaves no old position in `*out`.
  out->reset();
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Status::OK();
    return Failed("cannot open", path_, errno);
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  // The size limit ends the loop even if something other than a saved position lies at this path.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
    text.append(buf, static_cast<size_t>(n));
  }
  // Saved before close can overwrite it; it has a meaning only when read returned a negative
  // value.
  const int read_error = errno;
  close(fd);
  if (n < 0) return Failed("cannot read", path_, read_error);
  std::string_view rest = text;
  const std::optional<std::string_view> cursor = TakeLine(&rest, "cursor");
  const std::optional<uint64_t> realtime = Number(TakeLine(&rest, "realtime"));
  const std::optional<uint64_t> monotonic = Number(TakeLine(&rest, "monotonic"));
  // The three lines must come in this order, with nothing after them.
  if (!cursor || cursor->empty() || !realtime || !monotonic || !rest.empty()) {
    return base::Status::Error("not a saved position: " + path_);
  }
  *out = Position{std::string(*cursor), *realtime, *monotonic};
  return base::Status::OK();
}

base::Status StateFile::Save(const Position& position) {
  std::string text = "cursor=" + position.cursor +
                     "\nrealtime=" + std::to_string(position.realtime_usec) +
                     "\nmonotonic=" + std::to_string(position.monotonic_usec) + "\n";
  // O_TRUNC clears what an interrupted save may have left, and a new file is open to its owner
  // only.
  const int fd = open(temporary_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("cannot create", temporary_path_, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    // An interrupted write has taken no bytes, so the same rest is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so it is reported as EIO instead of looping for ever.
      const int error = n < 0 ? errno : EIO;
      close(fd);
      unlink(temporary_path_.c_str());
      return Failed("cannot write", temporary_path_, error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so this is checked before the old
  // position is replaced.
  if (close(fd) != 0) return Failed("cannot write", temporary_path_, errno);
  if (rename(temporary_path_.c_str(), path_.c_str()) != 0) {
    const int error = errno;
    unlink(temporary_path_.c_str());
    return Failed("cannot replace", path_, error);
  }
  return base::Status::OK();
}

}  // namespace tarnwick::monitor
