#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::monitor {

// The one way the daemon reads and writes its own files (the saved position,
// the sources it has seen) and reads the operator's (the known sources).
// Neither waits on a FIFO nor takes anything but a regular file; no file is
// read through a link, and the daemon's own are written only as a new file
// renamed over the old or, for a small file that is still the very file such
// a replace made, in place in one write from its start, so that a reader
// never sees half of one.

// Reads `name` in the directory `dir_fd` (AT_FDCWD: `name` is a path) into
// `*text`, at most `limit` + 1 bytes, so that a caller can tell a file longer
// than `limit`. `follow`: a link is followed; else a link is refused. No
// file: OK, `*missing` set. Errors name `shown` (the file as the operator
// knows it): "cannot open <shown>: ...", "not a regular file: <shown>",
// "cannot read <shown>: ...".
base::Status ReadRegularFile(int dir_fd, const char* name, const std::string& shown, bool follow,
                             size_t limit, std::string* text, bool* missing);

// Writes `text` as `name` in `dir_fd`: into a new file `temporary` made
// exclusively (whatever is left under that name is removed, never written
// through), then renamed over `name`. Errors name `shown_temporary` or
// `shown` and the cause.
base::Status ReplaceFile(int dir_fd, const char* name, const char* temporary,
                         const std::string& shown, const std::string& shown_temporary,
                         std::string_view text);

// Which file a name held: its device and inode (inode 0: none known).
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

// The identity of `name` in `dir_fd` when it is a regular file of its own
// (a link is not followed); none otherwise.
FileIdentity RegularFileIdentity(int dir_fd, const char* name);

// Writes `text` over the start of `name` in `dir_fd`, padded with line feeds
// to `*length` (the file's length, updated), in one write, when `name` is
// still the regular file `identity` (opened without following a link or
// waiting on a FIFO; a hard link or another file put in its place is never
// written through). False when it is not, or the write fails: the caller
// then replaces the file. `text` must be small (a few hundred bytes), so
// that a kill leaves the old text or the new, never a mix; a reader must
// take trailing line feeds as none. The file is opened for each write and
// never kept open.
bool RewriteInPlace(int dir_fd, const char* name, FileIdentity identity, std::string text,
                    size_t* length);

// "<what> <path>: <errno text>".
base::Status FileFailure(std::string_view what, const std::string& path, int error);

}  // namespace tarnwick::monitor
