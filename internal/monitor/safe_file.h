#pragma once

#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::monitor {

// The one way the daemon reads and writes its own files (the saved position,
// the sources it has seen) and reads the operator's (the known sources).
// Neither waits on a FIFO nor takes anything but a regular file; no file is
// read through a link, and the daemon's own are written only as a new file
// renamed over the old, so that a reader never sees half of one.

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

// "<what> <path>: <errno text>".
base::Status FileFailure(std::string_view what, const std::string& path, int error);

}  // namespace tarnwick::monitor
