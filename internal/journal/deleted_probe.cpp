#include "internal/journal/deleted_probe.h"

#include <stdlib.h>

#include <charconv>
#include <string_view>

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
  probe->KeepNewest();
  return probe;
}

DeletedProbe::~DeletedProbe() { api_.close(probe_); }

void DeletedProbe::ReadUpTo(sd_journal* reader) { Newer(NumberOf(reader)); }

void DeletedProbe::JournalChanged(bool files_changed) {
  if (api_.process(probe_) < 0) return;
  if (files_changed && newest_) {
    if (api_.seek_head(probe_) >= 0 && api_.next(probe_) > 0) {
      const std::optional<Numbered> oldest = NumberOf(probe_);
      if (oldest && oldest->seqnum_id == newest_->seqnum_id &&
          oldest->seqnum > newest_->seqnum + 1) {
        lost_ = TimeSpan{newest_->realtime_usec, oldest->realtime_usec};
      }
    }
  }
  KeepNewest();
}

std::optional<TimeSpan> DeletedProbe::Take() {
  std::optional<TimeSpan> lost = lost_;
  lost_.reset();
  return lost;
}

std::optional<DeletedProbe::Numbered> DeletedProbe::NumberOf(sd_journal* j) const {
  char* cursor = nullptr;
  uint64_t realtime = 0;
  if (api_.get_cursor(j, &cursor) < 0 || cursor == nullptr) return std::nullopt;
  const std::string text(cursor);
  free(cursor);
  if (api_.get_realtime_usec(j, &realtime) < 0) return std::nullopt;
  Numbered n;
  n.realtime_usec = realtime;
  bool have_number = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(';', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view part = std::string_view(text).substr(at, end - at);
    if (part.starts_with("s=")) n.seqnum_id = part.substr(2);
    if (part.starts_with("i=")) {
      const std::string_view hex = part.substr(2);
      const auto [ptr, error] = std::from_chars(hex.data(), hex.data() + hex.size(), n.seqnum, 16);
      have_number = error == std::errc() && ptr == hex.data() + hex.size();
    }
    at = end + 1;
  }
  if (n.seqnum_id.empty() || !have_number) return std::nullopt;
  return n;
}

void DeletedProbe::KeepNewest() {
  if (api_.seek_tail(probe_) >= 0 && api_.previous(probe_) > 0) Newer(NumberOf(probe_));
}

void DeletedProbe::Newer(std::optional<Numbered> seen) {
  if (!seen) return;
  if (!newest_ || seen->seqnum_id != newest_->seqnum_id || seen->seqnum > newest_->seqnum) {
    newest_ = std::move(seen);
  }
}

}  // namespace tarnwick::journal
