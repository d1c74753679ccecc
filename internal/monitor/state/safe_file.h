#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::monitor {

// The one way the daemon reads and writes its own files (the saved position,
// the sources it has seen) and reads the operator's (the known sources).
// Neither waits on a FIFO nor takes anything but a regular file; no file is
// read through a link, and the daemon's own are written as a new file
// renamed over the old, so that a reader never sees half of one, or, while
// they are still the very file so made, added to at their end or (a small
// one) rewritten in place in one write from its start.

// Reads `name` in the directory `dir_fd` (AT_FDCWD: `name` is a path) into
// `*text`, at most `limit` + 1 bytes, so that a caller can tell a file longer
// than `limit`. `follow`: a link is followed; else a link is refused. No
// file: OK, `*missing` set. Errors name `shown` (the file as the operator
// knows it): "cannot open <shown>: ...", "not a regular file: <shown>",
// "cannot read <shown>: ...".
base::Status ReadRegularFile(int dir_fd, const char* name, const std::string& shown, bool follow,
                             size_t limit, std::string* text, bool* missing);

// A regular file that ReplaceFile made: which it is, and how long it was
// left. No inode: none.
struct MadeFile {
  dev_t device = 0;
  ino_t inode = 0;
  size_t length = 0;
};

// Writes `text` as `name` in `dir_fd`: into a new file `temporary` made
// exclusively (whatever is left under that name is removed, never written
// through), then renamed over `name`; `*made` tells that file, or none when
// it fails. Errors name `shown_temporary` or `shown` and the cause.
base::Status ReplaceFile(int dir_fd, const char* name, const char* temporary,
                         const std::string& shown, const std::string& shown_temporary,
                         std::string_view text, MadeFile* made);

// Adds `text` at the end of `name` in `dir_fd`, in one write, when it is
// still the file `*made` tells, as long as it was left: never through a
// link, nor into a FIFO, another file put in its place (a hard link to one
// elsewhere) or one that another writer changed. Then `made->length` grows
// by it; else an error naming `shown` ("cannot open <shown>: ...", "not the
// file last written: <shown>", "cannot write <shown>: ..."), and `*made`
// tells none, since a write cut short leaves a line that nothing may follow.
base::Status AppendToFile(int dir_fd, const char* name, const std::string& shown, MadeFile* made,
                          std::string_view text);

// Writes `text` over the start of `name` in `dir_fd`, padded with line feeds
// to `made->length` (updated), in one write, when `name` is still the
// regular file `*made` tells (looked at without following a link; a hard
// link or another file put in its place is never written through). The
// write goes through `*held`, that file opened for writing by an earlier
// rewrite and kept (-1: none yet; then it is opened, without following a
// link or waiting on a FIFO), so that a save that comes often costs a look
// at the name and a write, not an open and a close. False when it is not
// the file, or the write fails: `*held` is then closed (-1) and the caller
// replaces the file. `text` must be small (a few hundred bytes), so that a
// kill leaves the old text or the new, never a mix; a reader must take
// trailing line feeds as none.
bool RewriteInPlace(int dir_fd, const char* name, std::string text, MadeFile* made, int* held);

// "<what> <path>: <errno text>".
base::Status FileFailure(std::string_view what, const std::string& path, int error);

}  // namespace tarnwick::monitor
