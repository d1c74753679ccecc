#include "internal/journal/reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/errno_text.h"
#include "internal/journal/deleted_probe.h"
#include "internal/journal/library.h"
#include "internal/journal/process.h"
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

// Opens a handle on the journal files of `source`.
int OpenHandle(const SdJournalApi& api, const JournalSource& source, sd_journal** out) {
  // The SSH server logs as root, so its entries are always in the system
  // journal. Users' own journal files are left out: a user who may read only
  // theirs would otherwise pass the readability check and wait forever,
  // seeing nothing.
  if (source.local()) return api.open(out, sd::kLocalOnly | sd::kSystem);
  if (source.files().empty()) return -ENOENT;
  std::vector<const char*> paths;
  paths.reserve(source.files().size() + 1);
  for (const std::string& file : source.files()) paths.push_back(file.c_str());
  paths.push_back(nullptr);
  return api.open_files(out, paths.data(), 0);
}

class SdReader final : public Reader {
 public:
  // `probe` may be null: losses then go unseen. `watched`: the reader may
  // ask libsystemd for its inotify descriptor.
  SdReader(const SdJournalApi& api, sd_journal* handle, bool watched,
           std::unique_ptr<DeletedProbe> probe, std::vector<DirectoryState> directories)
      : api_(api),
        journal_(handle),
        watched_(watched),
        probe_(std::move(probe)),
        directories_(std::move(directories)),
        faults_at_open_(AbsorbedSigbusFaults()) {}
  SdReader(const SdReader&) = delete;
  SdReader& operator=(const SdReader&) = delete;
  ~SdReader() override {
    probe_.reset();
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

  base::Status SeekTail(std::optional<Position>* newest) override {
    constexpr std::string_view kFailed = "failed to seek to tail of journal";
    newest->reset();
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
      return base::Status::OK();
    }
    Entry last;
    if (ReadPosition(&last).ok()) *newest = last.position();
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
    constexpr std::string_view kFailed = "failed to iterate journal";
    int r = api_.next(journal_);
    if (r < 0) return CallFailed(kFailed, r);
    if (r == 0 && probe_ != nullptr) {
      // Nothing new: this reader has gone past every entry of its files,
      // those its matches leave out too, up to the journal's newest. That is
      // taken before a second step that finds nothing, so that an entry
      // stored in between does not count as gone past.
      std::optional<DeletedProbe::Numbered> newest = probe_->Newest();
      r = api_.next(journal_);
      if (r < 0) return CallFailed(kFailed, r);
      if (r == 0) probe_->Passed(std::move(newest));
    }
    *advanced = r > 0;
    if (r == 0) {
      // Only process() opens journal files that appeared since the last call
      // (rotation, vacuum, a restarted journald); without it the reader would
      // go blind on the files it started with.
      const int p = api_.process(journal_);
      if (p < 0) return CallFailed("failed to process journal changes", p);
      if (p != sd::kNop && probe_ != nullptr) probe_->JournalChanged(p == sd::kInvalidate);
    }
    return base::Status::OK();
  }

  Woken WaitForChange(std::chrono::milliseconds longest) override {
    // The descriptor that process() reads: it becomes readable as soon as a
    // journal file is made, renamed or removed, and when journald tells of
    // new entries.
    if (!watched_) return Woken::kCannotWait;
    const int fd = api_.get_fd(journal_);
    if (fd < 0) return Woken::kCannotWait;
    pollfd watched = {.fd = fd, .events = POLLIN, .revents = 0};
    // A descriptor that cannot be waited on would end every wait at once, so
    // then the caller pauses instead.
    const int r = poll(&watched, 1, static_cast<int>(longest.count()));
    if (r < 0 && errno != EINTR) return Woken::kCannotWait;
    if (r <= 0) return Woken::kTime;
    return (watched.revents & (POLLERR | POLLNVAL)) == 0 ? Woken::kChange : Woken::kCannotWait;
  }

  std::optional<TimeSpan> TakeDeletedSpan() override {
    return probe_ != nullptr ? probe_->Take() : std::nullopt;
  }

  // The handler that absorbed the fault may not log, and libsystemd does not
  // tell: it only finds invalid objects where the file has gone.
  bool FoundTruncatedFile() override { return AbsorbedSigbusFaults() > faults_at_open_; }

  base::Status ReadEntry(Entry* entry) override {
    if (base::Status s = ReadPosition(entry); !s.ok()) return s;
    // Read, so not lost, even should a vacuum wipe its file before this
    // reader next finds nothing new.
    if (probe_ != nullptr) probe_->Read(entry->cursor, entry->realtime_usec);
    entry->fields.Clear();
    api_.restart_data(journal_);
    for (;;) {
      const void* data;
      size_t length;
      const int r = api_.enumerate_data(journal_, &data, &length);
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
  // Reads the current entry's times and cursor into `*entry`.
  base::Status ReadPosition(Entry* entry) {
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
    return base::Status::OK();
  }

  const SdJournalApi& api_;
  sd_journal* const journal_;
  const bool watched_;
  std::unique_ptr<DeletedProbe> probe_;
  const std::vector<DirectoryState> directories_;  // as they were at open
  const uint64_t faults_at_open_;                  // the process's absorbed faults then
};

}  // namespace

std::vector<std::string> SourceDirectories(const JournalSource& source) {
  if (!source.local()) return {};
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

base::Status OpenJournal(Library& library, const JournalSource& source,
                         std::unique_ptr<Reader>* out) {
  return OpenJournal(library, source, SourceDirectories(source), out);
}

base::Status OpenJournal(Library& library, const JournalSource& source,
                         std::vector<std::string> directories, std::unique_ptr<Reader>* out) {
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
  if (const int r = OpenHandle(*api, source, &handle); r < 0) return CallFailed(kFailed, r);
  if (!source.local()) {
    // No probe: one who reads a fixed set of files reads each to its end
    // before taking up a new set (a vacuum of a file still open leaves it
    // readable), and so knows what went unread.
    *out = std::make_unique<SdReader>(*api, handle, /*watched=*/false, nullptr, std::move(states));
    return base::Status::OK();
  }
  sd_journal* probe_handle = nullptr;
  if (OpenHandle(*api, source, &probe_handle) < 0) probe_handle = nullptr;
  auto reader = std::make_unique<SdReader>(
      *api, handle, /*watched=*/true, DeletedProbe::Over(*api, probe_handle), std::move(states));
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
