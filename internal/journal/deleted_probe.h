#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/journal/reader.h"
#include "internal/journal/sd_journal_api.h"

namespace tarnwick::journal {

struct SdJournalApi;

// Tells whether journald deleted entries before a reader read them. journald
// deletes its oldest files first and numbers its entries in one sequence, so
// a file that went away unread leaves a gap between the newest entry known
// not to be lost and the oldest one left. An entry is known not lost when
// the reader read it, or went past it (its matches leave it out); the
// probe's second handle on the same journal files, without matches, tells
// which entries there are. journald wipes a file as it deletes it, so this
// is kept as the reader goes, never read back afterwards.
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

  // An entry's place in journald's numbering: the sequence-number id and the
  // sequence number, from its cursor ("s=<id>;i=<hex number>;..."), and its time.
  struct Numbered {
    std::string seqnum_id;
    uint64_t seqnum = 0;
    uint64_t realtime_usec = 0;
  };

  // The reader read the entry at `cursor`: it was not lost, whatever happens
  // to its file next.
  void Read(std::string_view cursor, uint64_t realtime_usec);

  // The newest entry of the journal's files now, if the probe can read one.
  std::optional<Numbered> Newest();

  // The reader has gone past `newest` (a Newest() taken before its next
  // found nothing), and so past every entry before it, those its matches
  // leave out too: none of them was lost.
  void Passed(std::optional<Numbered> newest);

  // The reader's journal changed (sd_journal_process said so);
  // `files_changed`: files were added or removed. Then the oldest entry left
  // must follow the newest one kept.
  void JournalChanged(bool files_changed);

  // The span found deleted unread since the last call, if any.
  std::optional<TimeSpan> Take();

 private:
  DeletedProbe(const SdJournalApi& api, sd_journal* handle) : api_(api), probe_(handle) {}

  // The numbering of the probe's current entry, if it has one.
  std::optional<Numbered> Current() const;
  // Keeps `seen` as the newest entry known not lost when it is newer.
  void Newer(std::optional<Numbered> seen);

  const SdJournalApi& api_;
  sd_journal* const probe_;
  std::optional<Numbered> newest_;  // the newest entry known not lost
  // The newest entry the probe stands on, when it stands there: a step that
  // finds nothing after it then tells cheaply that nothing came.
  std::optional<Numbered> standing_on_;
  std::optional<TimeSpan> lost_;  // entries deleted unread, not taken yet
};

}  // namespace tarnwick::journal
