#include "internal/journal/deleted_probe.h"

#include <stdlib.h>

#include <charconv>
#include <string_view>

#include "internal/journal/cursor.h"
#include "internal/journal/library.h"

namespace tarnwick::journal {

std::unique_ptr<DeletedProbe> DeletedProbe::Over(const SdJournalApi& api, sd_journal* handle) {
  if (handle == nullptr) return nullptr;
  // Asking for the descriptor makes libsystemd watch the directories, so that
  // process() takes in the files that come and go.
  if (api.get_fd(handle) < 0) {
    api.close(handle);
    return nullptr;
  }
  std::unique_ptr<DeletedProbe> probe(new DeletedProbe(api, handle));
  // What the journal holds at the open was there before the reader: had it
  // been deleted unread, that would be no loss of this run's.
  probe->Newer(probe->Newest());
  return probe;
}

DeletedProbe::~DeletedProbe() { api_.close(probe_); }

namespace {

// The numbering in an entry's cursor text, if it has one.
std::optional<DeletedProbe::Numbered> NumberIn(std::string_view text, uint64_t realtime_usec) {
  const Cursor cursor = Cursor::Parse(text);
  if (cursor.seqnum_id.empty() || !cursor.seqnum) return std::nullopt;
  DeletedProbe::Numbered n;
  n.realtime_usec = realtime_usec;
  n.seqnum_id = std::string(cursor.seqnum_id);
  n.seqnum = *cursor.seqnum;
  return n;
}

}  // namespace

void DeletedProbe::Read(std::string_view cursor, uint64_t realtime_usec) {
  Newer(NumberIn(cursor, realtime_usec));
}

std::optional<DeletedProbe::Numbered> DeletedProbe::Newest() {
  // A quiet journal costs one step here rather than a seek to its tail.
  if (standing_on_ && api_.next(probe_) == 0) return standing_on_;
  standing_on_.reset();
  if (api_.seek_tail(probe_) < 0 || api_.previous(probe_) <= 0) return std::nullopt;
  standing_on_ = Current();
  return standing_on_;
}

void DeletedProbe::Passed(std::optional<Numbered> newest) { Newer(std::move(newest)); }

void DeletedProbe::JournalChanged(bool files_changed) {
  standing_on_.reset();  // files came or went: the tail is looked for anew
  if (api_.process(probe_) < 0) return;
  if (!files_changed || !newest_) return;
  if (api_.seek_head(probe_) < 0 || api_.next(probe_) <= 0) return;
  const std::optional<Numbered> oldest = Current();
  if (oldest && oldest->seqnum_id == newest_->seqnum_id && oldest->seqnum > newest_->seqnum + 1) {
    lost_ = TimeSpan{newest_->realtime_usec, oldest->realtime_usec};
  }
}

std::optional<TimeSpan> DeletedProbe::Take() {
  std::optional<TimeSpan> lost = lost_;
  lost_.reset();
  return lost;
}

std::optional<DeletedProbe::Numbered> DeletedProbe::Current() const {
  char* cursor = nullptr;
  uint64_t realtime = 0;
  if (api_.get_cursor(probe_, &cursor) < 0 || cursor == nullptr) return std::nullopt;
  const std::string text(cursor);
  free(cursor);
  if (api_.get_realtime_usec(probe_, &realtime) < 0) return std::nullopt;
  return NumberIn(text, realtime);
}

void DeletedProbe::Newer(std::optional<Numbered> seen) {
  if (!seen) return;
  if (!newest_ || seen->seqnum_id != newest_->seqnum_id || seen->seqnum > newest_->seqnum) {
    newest_ = std::move(seen);
  }
}

}  // namespace tarnwick::journal
