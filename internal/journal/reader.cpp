#include "internal/journal/reader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <optional>

#include "internal/base/errno_text.h"
#include "internal/journal/library.h"
#include "internal/journal/sd_journal_api.h"

namespace tarnwick::journal {
namespace {

// "what: <words of -result>" for a failed libsystemd call.
base::Status CallFailed(std::string_view what, int result) {
  std::string text(what);
  text += ": ";
  text += base::ErrnoText(-int64_t{result});
  return base::Status::Error(std::move(text));
}

// A directory as it was: missing, or its device and inode.
struct DirectoryState {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;

  static DirectoryState Of(std::string path) {
    struct stat st;
    DirectoryState state{.path = std::move(path)};
    if (stat(state.path.c_str(), &st) == 0) {
      state.exists = true;
      state.device = st.st_dev;
      state.inode = st.st_ino;
    }
    return state;
  }
};

// An entry's place in journald's numbering: the sequence-number id and the
// sequence number, from its cursor ("s=<id>;i=<hex number>;..."), and its time.
struct Numbered {
  std::string seqnum_id;
  uint64_t seqnum = 0;
  uint64_t realtime_usec = 0;
};

// The numbering of the current entry of `j`, if its cursor has one.
std::optional<Numbered> NumberOf(const SdJournalApi& api, sd_journal* j) {
  char* cursor = nullptr;
  uint64_t realtime = 0;
  if (api.get_cursor(j, &cursor) < 0 || cursor == nullptr) return std::nullopt;
  const std::string text(cursor);
  free(cursor);
  if (api.get_realtime_usec(j, &realtime) < 0) return std::nullopt;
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

constexpr std::string_view kLookFailed = "failed to look for deleted entries";

class SdReader final : public Reader {
 public:
  // `probe` is a second handle on the same journal, without matches, used to
  // see which entries went away; null: none.
  SdReader(const SdJournalApi& api, sd_journal* handle, sd_journal* probe,
           std::vector<DirectoryState> directories)
      : api_(api), journal_(handle), probe_(probe), directories_(std::move(directories)) {}
  SdReader(const SdReader&) = delete;
  SdReader& operator=(const SdReader&) = delete;
  ~SdReader() override {
    if (probe_ != nullptr) api_.close(probe_);
    api_.close(journal_);
  }

  base::Status AddMatch(std::string_view match) override {
    const int r = api_.add_match(journal_, match.data(), match.size());
    if (r < 0) return CallFailed("failed to add match", r);
    return base::Status::OK();
  }

  base::Status AddDisjunction() override {
    const int r = api_.add_disjunction(journal_);
    if (r < 0) return CallFailed("failed to add disjunction", r);
    return base::Status::OK();
  }

  base::Status SeekTail() override {
    constexpr std::string_view kFailed = "failed to seek to tail of journal";
    // A next() right after a tail seek is unreliable (depending on the
    // libsystemd version it repeats the last old entry or skips new ones), so
    // stand on the last matching entry instead; when nothing matches yet,
    // everything that comes is new, so start from the head.
    int r = api_.seek_tail(journal_);
    if (r < 0) return CallFailed(kFailed, r);
    r = api_.previous(journal_);
    if (r < 0) return CallFailed(kFailed, r);
    if (r == 0) {
      r = api_.seek_head(journal_);
      if (r < 0) return CallFailed(kFailed, r);
    }
    return base::Status::OK();
  }

  base::Status SeekCursor(const std::string& cursor) override {
    const int r = api_.seek_cursor(journal_, cursor.c_str());
    if (r < 0) return CallFailed("failed to seek to cursor", r);
    return base::Status::OK();
  }

  base::Status SeekRealtime(uint64_t usec) override {
    const int r = api_.seek_realtime_usec(journal_, usec);
    if (r < 0) return CallFailed("failed to seek to time", r);
    return base::Status::OK();
  }

  base::Status Next(bool* advanced) override {
    const int r = api_.next(journal_);
    if (r < 0) return CallFailed("failed to iterate journal", r);
    *advanced = r > 0;
    moved_ = moved_ || r > 0;
    if (r == 0) {
      // The entry this reader stands on is the newest it has read; it is
      // taken note of before process() may take its file away.
      if (moved_ && probe_ != nullptr) {
        Newer(NumberOf(api_, journal_));
        moved_ = false;
      }
      // Only process() opens journal files that appeared since the last call
      // (rotation, vacuum, a restarted journald); without it the reader would
      // go blind on the files it started with.
      const int p = api_.process(journal_);
      if (p < 0) return CallFailed("failed to process journal changes", p);
      if (p != sd::kNop && probe_ != nullptr) {
        if (base::Status s = LookForDeleted(p == sd::kInvalidate); !s.ok()) return s;
      }
    }
    return base::Status::OK();
  }

  base::Status TakeDeletedSpan(std::optional<TimeSpan>* lost) override {
    *lost = lost_;
    lost_.reset();
    return base::Status::OK();
  }

  // Reads where the probe's journal starts and ends now. Called when this
  // reader has read all there is (next found nothing) and the journal
  // changed. journald wipes a file as it deletes it, so what a file held is
  // known only while it is there: the newest entry is kept from one change
  // to the next. When files went away or came (`files_changed`), the oldest
  // entry left, of the same numbering, must follow the newest one kept; a
  // gap means that files went away before they were read.
  base::Status LookForDeleted(bool files_changed) {
    int r = api_.process(probe_);
    if (r < 0) return CallFailed(kLookFailed, r);
    if (files_changed && newest_) {
      std::optional<Numbered> oldest;
      if ((r = api_.seek_head(probe_)) >= 0 && (r = api_.next(probe_)) > 0) {
        oldest = NumberOf(api_, probe_);
      }
      if (r < 0) return CallFailed(kLookFailed, r);
      if (oldest && oldest->seqnum_id == newest_->seqnum_id &&
          oldest->seqnum > newest_->seqnum + 1) {
        lost_ = TimeSpan{newest_->realtime_usec, oldest->realtime_usec};
      }
    }
    return KeepNewest();
  }

  // Keeps the probe's newest entry, if it has one.
  base::Status KeepNewest() {
    int r = api_.seek_tail(probe_);
    if (r >= 0 && (r = api_.previous(probe_)) > 0) Newer(NumberOf(api_, probe_));
    if (r < 0) return CallFailed(kLookFailed, r);
    return base::Status::OK();
  }

  // Keeps `seen` as the newest entry there was when it is newer.
  void Newer(std::optional<Numbered> seen) {
    if (!seen) return;
    if (!newest_ || seen->seqnum_id != newest_->seqnum_id || seen->seqnum > newest_->seqnum) {
      newest_ = std::move(seen);
    }
  }

  base::Status ReadEntry(Entry* entry) override {
    int r = api_.get_realtime_usec(journal_, &entry->realtime_usec);
    if (r < 0) return CallFailed("failed to get realtime timestamp", r);
    sd_id128_t boot_id;
    r = api_.get_monotonic_usec(journal_, &entry->monotonic_usec, &boot_id);
    if (r < 0) return CallFailed("failed to get monotonic timestamp", r);
    char* cursor = nullptr;
    r = api_.get_cursor(journal_, &cursor);
    if (cursor != nullptr) {
      entry->cursor.assign(cursor);
      free(cursor);
    }
    if (r < 0) return CallFailed("failed to get cursor", r);

    entry->fields.Clear();
    api_.restart_data(journal_);
    for (;;) {
      const void* data;
      size_t length;
      r = api_.enumerate_data(journal_, &data, &length);
      if (r == 0) return base::Status::OK();
      if (r < 0) return CallFailed("failed to read message field", r);
      if (!entry->fields.Add(std::string_view(static_cast<const char*>(data), length))) {
        return base::Status::Error("failed to parse field");
      }
    }
  }

  bool DirectoriesChanged() override {
    for (const DirectoryState& then : directories_) {
      const DirectoryState now = DirectoryState::Of(then.path);
      if (now.exists && (!then.exists || now.device != then.device || now.inode != then.inode)) {
        return true;
      }
    }
    return false;
  }

 private:
  const SdJournalApi& api_;
  sd_journal* const journal_;
  sd_journal* const probe_;
  const std::vector<DirectoryState> directories_;  // as they were at open
  std::optional<Numbered> newest_;                 // the newest entry there was at the last change
  std::optional<TimeSpan> lost_;                   // entries deleted unread, not taken yet
  bool moved_ = false;                             // Next has stepped since the newest was taken
};

}  // namespace

std::vector<std::string> JournalDirectories() {
  std::vector<std::string> directories = {"/run/log/journal", "/var/log/journal"};
  char id[33] = {};
  const int fd = open("/etc/machine-id", O_RDONLY | O_CLOEXEC);
  const bool read_id = fd >= 0 && read(fd, id, 32) == 32;
  if (fd >= 0) close(fd);
  if (read_id) {
    directories.push_back(directories[0] + "/" + id);
    directories.push_back(directories[1] + "/" + id);
  }
  return directories;
}

base::Status OpenLocalJournal(Library& library, std::unique_ptr<Reader>* out,
                              std::vector<std::string> directories) {
  const SdJournalApi* api;
  if (base::Status s = library.Load(&api); !s.ok()) return s;

  // Looked at before the open: a directory made or replaced in between is
  // then taken for changed, which costs a needless reopen at worst, never a
  // blind one.
  std::vector<DirectoryState> states;
  states.reserve(directories.size());
  for (std::string& directory : directories)
    states.push_back(DirectoryState::Of(std::move(directory)));

  constexpr std::string_view kFailed = "failed to open journal";
  sd_journal* handle = nullptr;
  // The SSH server logs as root, so its entries are always in the system
  // journal. Users' own journal files are left out: a user who may read only
  // theirs would otherwise pass the check below and wait forever, seeing nothing.
  const int r = api->open(&handle, sd::kLocalOnly | sd::kSystem);
  if (r < 0) return CallFailed(kFailed, r);
  // The probe sees the same files; without one, losses go unseen, which is
  // no reason to stop following.
  sd_journal* probe = nullptr;
  if (api->open(&probe, sd::kLocalOnly | sd::kSystem) < 0 || api->get_fd(probe) < 0) {
    if (probe != nullptr) api->close(probe);
    probe = nullptr;
  }
  auto reader = std::make_unique<SdReader>(*api, handle, probe, std::move(states));
  if (probe != nullptr) {
    if (base::Status s = reader->KeepNewest(); !s.ok()) return s;
  }
  // Asking for the descriptor makes libsystemd watch the journal directories,
  // which process() then reads to find new files.
  if (const int fd = api->get_fd(handle); fd < 0) return CallFailed(kFailed, fd);
  // The open succeeds even when not one file could be opened (no right to
  // read the journal, or no journal at all); that reader would wait forever.
  const int runtime = api->has_runtime_files(handle);
  const int persistent = api->has_persistent_files(handle);
  if (runtime < 0 || persistent < 0) return CallFailed(kFailed, runtime < 0 ? runtime : persistent);
  if (runtime == 0 && persistent == 0) {
    return base::Status::Error("failed to open journal: no journal files are readable");
  }
  *out = std::move(reader);
  return base::Status::OK();
}

}  // namespace tarnwick::journal
