#pragma once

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

// One journal entry as the reader hands it over.
struct Entry {
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
  std::string cursor;
  EntryFields fields;
};

// Real times, in microseconds since 1970, from one entry to another.
struct TimeSpan {
  uint64_t from_usec = 0;
  uint64_t to_usec = 0;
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
  // journal after this call, and none before it.
  virtual base::Status SeekTail() = 0;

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

  // Whether journald deleted entries before this reader could read them,
  // since the last call, as far as the journal's changes that Next took in
  // tell: then `*lost` is the span from the newest entry there was before
  // files went away to the oldest one left, whose sequence numbers are not
  // adjacent. Files that were read before they went away are no loss.
  // journald deletes its oldest files first, so a file that went away unread
  // leaves such a gap behind. Next, when it finds nothing new and the journal
  // changed, reads where a second handle without matches starts and ends.
  virtual base::Status TakeDeletedSpan(std::optional<TimeSpan>* lost) = 0;

  // Reads the current entry into `*entry`, reusing its storage.
  virtual base::Status ReadEntry(Entry* entry) = 0;

  // Whether a journal directory was made or replaced since the journal was
  // opened: one that was missing then exists now, or one that existed has
  // another device or inode now (removed and made anew, as when journald's
  // directory is wiped and journald restarted). libsystemd watches only the
  // directories there were at open, through their old inodes, so only a
  // journal opened anew sees the files of such a directory. A directory that
  // went away is no news. Costs a stat for each directory.
  virtual bool DirectoriesChanged() = 0;
};

// "/run/log/journal" and "/var/log/journal", and in each the directory of
// this machine (named by /etc/machine-id), where journald keeps its files.
std::vector<std::string> JournalDirectories();

// Opens the local machine's system journal (users' own journal files left out)
// through `library`. Fails when libsystemd cannot be loaded or lacks a
// function (the loader's text), when the open fails, and when no journal file at all could be
// opened (so a user who may not read the system journal learns it at once). `directories` are the
// ones that libsystemd looks in for the local system journal, the volatile and the persistent one.
base::Status OpenLocalJournal(Library& library, std::unique_ptr<Reader>* out,
                              std::vector<std::string> directories = JournalDirectories());

}  // namespace tarnwick::journal
