/*
 * Reads and writes small files relative to a directory descriptor, taking nothing but regular
 * files and turning system call failures into a status that names the path. A replace builds the
 * new content under a temporary name and renames it into place, recording device, inode and length
 * in a MadeFile. Append and in-place rewrite compare the file with that record before they write,
 * so a successful replace has to come first, and again after an append fails.
 */
#include "internal/monitor/state/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "internal/base/errno_text.h"

namespace tarnwick::monitor {

base::Status FileFailure(std::string_view what, const std::string& path, int error) {
  std::string text(what);
  text += ' ';
  text += path;
  text += ": ";
  text += base::ErrnoText(error);
  return base::Status::Error(std::move(text));
}

base::Status ReadRegularFile(int dir_fd, const char* name, const std::string& shown, bool follow,
                             size_t limit, std::string* text, bool* missing) {
  text->clear();
  *missing = false;
  const int fd = openat(dir_fd, name,
                        O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return base::Status::OK();
    }
    return FileFailure("cannot open", shown, errno);
  }
  struct stat st;
  // The check is made on the open descriptor, so the file judged is the file read. O_NONBLOCK lets
  // a FIFO get this far without waiting for a writer.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Status::Error("not a regular file: " + shown);
  }
  char buf[65536];
  ssize_t n = 0;
  // Stops one byte past the limit: with a limit of 65535, one full read of 65536 bytes ends the
  // loop, and the caller sees a size above the limit.
  while (text->size() <= limit && (n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text->append(buf, std::min(static_cast<size_t>(n), limit + 1 - text->size()));
  }
  // Saved before close, which may overwrite errno; it counts only when n is negative.
  const int read_error = errno;
  close(fd);
  if (n < 0) {
    text->clear();
    return FileFailure("cannot read", shown, read_error);
  }
  return base::Status::OK();
}

base::Status ReplaceFile(int dir_fd, const char* name, const char* temporary,
                         const std::string& shown, const std::string& shown_temporary,
                         std::string_view text, MadeFile* made) {
  *made = {};
  // The result is ignored, since usually nothing is there; if something stays, O_EXCL makes the
  // open below fail.
  unlinkat(dir_fd, temporary, 0);
  const int fd = openat(dir_fd, temporary,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return FileFailure("cannot create", shown_temporary, errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      close(fd);
      unlinkat(dir_fd, temporary, 0);
      return FileFailure("cannot write", shown_temporary, error);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  struct stat st;
  // A failed fstat leaves inode 0: the replace still succeeds, but later appends and rewrites
  // refuse the file.
  const MadeFile written =
      fstat(fd, &st) == 0 ? MadeFile{st.st_dev, st.st_ino, text.size()} : MadeFile{};
  // Close can report a delayed write error, so it is checked before the rename, while the old file
  // is still in place.
  if (close(fd) != 0) {
    const int error = errno;
    unlinkat(dir_fd, temporary, 0);
    return FileFailure("cannot write", shown_temporary, error);
  }
  if (renameat(dir_fd, temporary, dir_fd, name) != 0) {
    const int error = errno;
    unlinkat(dir_fd, temporary, 0);
    return FileFailure("cannot replace", shown, error);
  }
  *made = written;
  return base::Status::OK();
}

base::Status AppendToFile(int dir_fd, const char* name, const std::string& shown, MadeFile* made,
                          std::string_view text) {
  const MadeFile expected = *made;
  *made = {};
  if (expected.inode == 0) return base::Status::Error("not the file last written: " + shown);
  const int fd =
      openat(dir_fd, name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FileFailure("cannot open", shown, errno);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.device ||
      st.st_ino != expected.inode || static_cast<size_t>(st.st_size) != expected.length) {
    close(fd);
    return base::Status::Error("not the file last written: " + shown);
  }
  // Tried once, with no retry on EINTR: a short count is an error, and the record is already
  // cleared.
  const ssize_t n = write(fd, text.data(), text.size());
  if (n != static_cast<ssize_t>(text.size())) {
    const int error = n < 0 ? errno : EIO;  // EIO: cut short (a full disk)
    close(fd);
    return FileFailure("cannot write", shown, error);
  }
  if (close(fd) != 0) return FileFailure("cannot write", shown, errno);
  *made = expected;
  made->length += text.size();
  return base::Status::OK();
}

bool RewriteInPlace(int dir_fd, const char* name, std::string text, MadeFile* made, int* held) {
  const auto let_go = [held] {
    if (*held >= 0) close(*held);
    *held = -1;
    return false;
  };
  if (made->inode == 0) return let_go();
  struct stat st;
  if (*held < 0) {
    *held = openat(dir_fd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (*held < 0 || fstat(*held, &st) != 0) return let_go();
  } else if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a look at the name shows this, as the descriptor would still reach the old inode.
    return let_go();  // gone: the held file is no longer the one under its name
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != made->device || st.st_ino != made->inode) {
    return let_go();
  }
  // With 100 bytes recorded and 90 to write, 10 line feeds cover the old tail; the recorded length
  // never shrinks.
  if (text.size() < made->length) text.append(made->length - text.size(), '\n');
  if (pwrite(*held, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return let_go();
  }
  made->length = text.size();
  return true;
}

}  // namespace tarnwick::monitor
