#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/journal/reader.h"
#include "internal/journal/sd_journal_api.h"

namespace tarnwick::journal {

struct SdJournalApi;

// Tells whether journald deleted entries before a reader read them. journald
// deletes its oldest files first and numbers its entries in one sequence, so
// a file that went away unread leaves a gap between the newest entry there
// was and the oldest one left. The probe keeps the newest entry there was
// through a second handle on the same journal files, without matches, at
// each change of the journal and as the reader reads: journald wipes a file
// as it deletes it, so what a file held is known only while it is there.
//
// The probe never fails anything: what it cannot read it cannot tell, and
// then it says nothing, since a false warning is worse than none.
class DeletedProbe {
 public:
  // A probe through `handle`, a second handle on the reader's journal files,
  // which it takes over; null when there is no handle or libsystemd cannot
  // watch its files (losses then go unseen, which is no reason to stop
  // following).
  static std::unique_ptr<DeletedProbe> Over(const SdJournalApi& api, sd_journal* handle);
  DeletedProbe(const DeletedProbe&) = delete;
  DeletedProbe& operator=(const DeletedProbe&) = delete;
  ~DeletedProbe();

  // The reader has read everything up to its current entry in `reader`
  // (next found nothing): that entry was not lost, whatever happens to its
  // file next.
  void ReadUpTo(sd_journal* reader);

  // The reader's journal changed (sd_journal_process said so);
  // `files_changed`: files were added or removed. Then the oldest entry left
  // must follow the newest one kept.
  void JournalChanged(bool files_changed);

  // The span found deleted unread since the last call, if any.
  std::optional<TimeSpan> Take();

 private:
  // An entry's place in journald's numbering: the sequence-number id and the
  // sequence number, from its cursor ("s=<id>;i=<hex number>;..."), and its time.
  struct Numbered {
    std::string seqnum_id;
    uint64_t seqnum = 0;
    uint64_t realtime_usec = 0;
  };

  DeletedProbe(const SdJournalApi& api, sd_journal* handle) : api_(api), probe_(handle) {}

  // The numbering of the current entry of `j`, if it has one.
  std::optional<Numbered> NumberOf(sd_journal* j) const;
  // Keeps the probe's newest entry, if it can read one.
  void KeepNewest();
  // Keeps `seen` as the newest entry there was when it is newer.
  void Newer(std::optional<Numbered> seen);

  const SdJournalApi& api_;
  sd_journal* const probe_;
  std::optional<Numbered> newest_;  // the newest entry there was at the last change
  std::optional<TimeSpan> lost_;    // entries deleted unread, not taken yet
};

}  // namespace tarnwick::journal
