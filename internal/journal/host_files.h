#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::journal {

// The host whose journal a file of a collector's directory holds, named by
// the file: systemd-journal-remote writes "remote-<host>.journal", archives
// it as "remote-<host>@<id>-<number>-<time>.journal" and sets a damaged one
// aside as "remote-<host>@<time>-<random>.journal~". The key groups a host's
// files ("remote-<host>"); the name is how the collector knows the sender
// ("<host>"). Nothing for a name that is no journal file's.
struct HostOfFile {
  std::string key;
  std::string name;
};
std::optional<HostOfFile> HostOf(std::string_view file_name);

// One journal file as a scan found it: its path, and which file it is.
struct JournalFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const JournalFile&) const = default;
};

// One host's journal files: how the collector knows the host, and the files
// in name order.
struct HostFiles {
  std::string name;
  std::vector<JournalFile> files;
};

// A directory of many hosts' journal files, as journalctl -D finds them: the
// files in it and in its subdirectories named by a 128-bit id. Tells which
// files there are, by host, and which changed. One thread uses it.
class HostDirectory {
 public:
  virtual ~HostDirectory() = default;

  // The journal files there now, by host key (in a subdirectory named by an
  // id, "<id>/" and the file's key). Files not yet written to (empty: a
  // writer has just made them) are left out until they are.
  virtual std::map<std::string, HostFiles> Scan() = 0;

  // What changed since the last Wait.
  struct Changes {
    // Paths of files written to, perhaps more than once; they last until
    // the next Wait (a collector's hosts write thousands of times a second,
    // and the paths cost no allocation then).
    std::vector<std::string_view> written;
    bool names = false;  // files were made, removed or renamed, or changes were missed: Scan anew
  };
  // Waits until a file changes or `longest` has passed (at once when
  // something has changed meanwhile). What it gives lasts until the next Wait.
  virtual const Changes& Wait(std::chrono::milliseconds longest) = 0;

  // Watches the directory anew when the one there now is not the one
  // watched (removed and made again, or another moved in its place); true
  // when it did, and a Scan is due. Costs a stat.
  virtual bool Rewatch() = 0;
};

// Opens `path` and watches it and its id-named subdirectories with one
// inotify instance. A directory that is not there yet is no failure: it is
// watched once Rewatch finds it, and `*missing` tells. Fails when the
// directory cannot be read or watched ("cannot watch <path>: ...").
base::Status OpenHostDirectory(const std::string& path, std::unique_ptr<HostDirectory>* out,
                               bool* missing);

}  // namespace tarnwick::journal
