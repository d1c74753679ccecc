#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/journal/entry_fields.h"

namespace tarnwick::journal {

class Library;

// Where an entry stands in the journal: its cursor and its two times.
struct Position {
  std::string cursor;
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  // A place only: the journal's newest entry of any kind, kept when no
  // entry that the follower reads was there yet; what comes after its time
  // is new, and its own entry is never looked for among those read.
  bool place_only = false;
};

// One journal entry as the reader hands it over.
struct Entry {
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  std::string cursor;
  EntryFields fields;

  Position position() const { return {cursor, realtime_usec, monotonic_usec}; }
};

// One branch of "FIELD=value" matches, in the order they are added: an entry
// satisfies it when, for every field named, one of that field's values is
// the entry's.
using MatchBranch = std::vector<std::string>;

// Real times, in microseconds since 1970, from one entry to another.
struct TimeSpan {
  uint64_t from_usec = 0;
  uint64_t to_usec = 0;
};

// Which journal files are followed: the local machine's system journal, as
// journald keeps it, or a fixed set of journal files (one host's, of those a
// collector keeps for many hosts).
// A set of files is never the local journal, even when it is empty (its
// open then fails).
class JournalSource {
 public:
  static JournalSource Local() { return JournalSource(true, {}); }
  static JournalSource Files(std::vector<std::string> paths) {
    return JournalSource(false, std::move(paths));
  }
  bool local() const { return local_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  JournalSource(bool local, std::vector<std::string> files)
      : local_(local), files_(std::move(files)) {}

  bool local_;
  std::vector<std::string> files_;
};

// An open journal, closed when the reader is destroyed. One thread at a time
// uses it; its operations are never interleaved. Failures read
// "failed to ...: <error words>".
class Reader {
 public:
  virtual ~Reader() = default;

  // Narrows the entries seen to those matching "FIELD=value". Matches on one
  // field are ORed, matches on different fields ANDed.
  virtual base::Status AddMatch(std::string_view match) = 0;

  // Closes the matches added so far into one branch; the matches added next
  // form another, and an entry is seen when it satisfies either branch.
  virtual base::Status AddDisjunction() = 0;

  // Positions the reader so that the next entry is the first one added to the
  // journal after this call, and none before it. `*newest` is then the
  // position of the newest entry seen before the call, if there is one.
  virtual base::Status SeekTail(std::optional<Position>* newest) = 0;

  // Positions the reader so that the next entry is the one that `cursor` (an
  // entry's cursor text) names or, where that entry is not in the journal,
  // the first one after where it would be.
  virtual base::Status SeekCursor(const std::string& cursor) = 0;

  // Positions the reader so that the next entry is the first one stored at
  // or after `usec`, microseconds since 1970 on the real-time clock.
  virtual base::Status SeekRealtime(uint64_t usec) = 0;

  // Steps to the next entry; `*advanced` tells whether there was one. When
  // there was none, journal file changes (rotation, new files) are taken in,
  // so that later entries in new files are seen.
  virtual base::Status Next(bool* advanced) = 0;

  // What ended a wait for change.
  enum class Woken {
    kCannotWait,  // at once: this reader cannot learn of changes, the caller pauses instead
    kChange,      // journald told of a change (which may be still to be written)
    kTime,        // `longest` passed, or a signal came
  };
  // Waits until the journal's files change (an entry written, a file made,
  // renamed or removed) or `longest` has passed. A follower that waits so
  // reads a file's last entries before a vacuum right after a rotation
  // erases them, as a fixed pause may not.
  virtual Woken WaitForChange(std::chrono::milliseconds longest) = 0;

  // Reads the current entry into `*entry`, reusing its storage.
  virtual base::Status ReadEntry(Entry* entry) = 0;

  // Entries that journald deleted before this reader could read them, since
  // the last call, as far as the deleted-entry probe could tell: the span
  // from the newest entry read or gone past before files went away to the
  // oldest one left. Nothing when none went unread, or when the probe cannot
  // tell.
  virtual std::optional<TimeSpan> TakeDeletedSpan() = 0;

  // Whether a journal file was found cut short under the reader (a read past
  // its end) since the open; libsystemd then skips what it cannot read.
  virtual bool FoundTruncatedFile() = 0;

  // Whether a journal directory was made or replaced since the journal was
  // opened: one that was missing then exists now, or one that existed has
  // another device or inode now (removed and made anew, as when journald's
  // directory is wiped and journald restarted). libsystemd watches only the
  // directories there were at open, through their old inodes, so only a
  // journal opened anew sees the files of such a directory. A directory that
  // went away is no news. Costs a stat for each directory.
  virtual bool DirectoriesChanged() = 0;
};

// The directories whose files make up `source`: for the local system journal
// "/run/log/journal" and "/var/log/journal", and in each the directory of
// this machine (named by /etc/machine-id), where journald keeps its files;
// for a set of files, none (whoever chose the files watches for new ones).
std::vector<std::string> SourceDirectories(const JournalSource& source);

// Opens `source` through `library`: the local system journal (users' own
// journal files left out), or the given journal files. Fails when
// libsystemd cannot be loaded or lacks a function (the loader's text), when
// the open fails (for files: when any one of them cannot be opened), and,
// for the local journal, when no journal file at all could be opened (so a
// user who may not read the journal learns it at once). `directories` are
// the ones watched for being made anew (SourceDirectories). A reader of a
// set of files takes in no new files and cannot wait for changes
// (WaitForChange says so at once): it costs no inotify instance, of which
// a user has few.
base::Status OpenJournal(Library& library, const JournalSource& source,
                         std::unique_ptr<Reader>* out);
base::Status OpenJournal(Library& library, const JournalSource& source,
                         std::vector<std::string> directories, std::unique_ptr<Reader>* out);

}  // namespace tarnwick::journal
