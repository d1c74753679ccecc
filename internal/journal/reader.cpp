#include "internal/journal/reader.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>

#include "internal/journal/errno_text.h"
#include "internal/journal/sd_journal_api.h"

namespace tarnwick::journal {
namespace {

// "what: <words of -result>" for a failed libsystemd call.
base::Status CallFailed(std::string_view what, int result) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(-int64_t{result});
  return base::Status::Error(std::move(text));
}

class SdReader final : public Reader {
 public:
  SdReader(Library& library, sd_journal* handle, std::vector<std::string> missing_directories)
      : library_(library), journal_(handle), missing_directories_(std::move(missing_directories)) {}

  base::Status AddMatch(std::string_view match) override {
    sd::AddMatch* add_match;
    if (base::Status s = library_.Get(Fn::kAddMatch, &add_match); !s.ok()) return s;
    const int r = add_match(journal_, match.data(), match.size());
    if (r < 0) return CallFailed("failed to add match", r);
    return base::Status::OK();
  }

  base::Status AddDisjunction() override {
    sd::AddDisjunction* add_disjunction;
    if (base::Status s = library_.Get(Fn::kAddDisjunction, &add_disjunction); !s.ok()) return s;
    const int r = add_disjunction(journal_);
    if (r < 0) return CallFailed("failed to add disjunction", r);
    return base::Status::OK();
  }

  base::Status SeekTail() override {
    sd::Seek* seek_tail;
    sd::Seek* seek_head;
    sd::Step* previous;
    if (base::Status s = library_.Get(Fn::kSeekTail, &seek_tail); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kPrevious, &previous); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kSeekHead, &seek_head); !s.ok()) return s;
    constexpr std::string_view kFailed = "failed to seek to tail of journal";
    // A next() right after a tail seek is unreliable (depending on the
    // libsystemd version it repeats the last old entry or skips new ones), so
    // stand on the last matching entry instead; when nothing matches yet,
    // everything that comes is new, so start from the head.
    int r = seek_tail(journal_);
    if (r < 0) return CallFailed(kFailed, r);
    r = previous(journal_);
    if (r < 0) return CallFailed(kFailed, r);
    if (r == 0) {
      r = seek_head(journal_);
      if (r < 0) return CallFailed(kFailed, r);
    }
    return base::Status::OK();
  }

  base::Status SeekCursor(const std::string& cursor) override {
    sd::SeekCursor* seek_cursor;
    if (base::Status s = library_.Get(Fn::kSeekCursor, &seek_cursor); !s.ok()) return s;
    const int r = seek_cursor(journal_, cursor.c_str());
    if (r < 0) return CallFailed("failed to seek to cursor", r);
    return base::Status::OK();
  }

  base::Status SeekRealtime(uint64_t usec) override {
    sd::SeekRealtime* seek_realtime;
    if (base::Status s = library_.Get(Fn::kSeekRealtimeUsec, &seek_realtime); !s.ok()) return s;
    const int r = seek_realtime(journal_, usec);
    if (r < 0) return CallFailed("failed to seek to time", r);
    return base::Status::OK();
  }

  base::Status Next(bool* advanced) override {
    sd::Step* next;
    sd::Query* process;
    if (base::Status s = library_.Get(Fn::kNext, &next); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kProcess, &process); !s.ok()) return s;
    const int r = next(journal_);
    if (r < 0) return CallFailed("failed to iterate journal", r);
    *advanced = r > 0;
    if (r == 0) {
      // Only process() opens journal files that appeared since the last call
      // (rotation, vacuum, a restarted journald); without it the reader would
      // go blind on the files it started with.
      const int p = process(journal_);
      if (p < 0) return CallFailed("failed to process journal changes", p);
    }
    return base::Status::OK();
  }

  base::Status ReadEntry(Entry* entry) override {
    sd::GetRealtime* get_realtime;
    sd::GetMonotonic* get_monotonic;
    sd::GetCursor* get_cursor;
    sd::RestartData* restart_data;
    sd::EnumerateData* enumerate_data;
    if (base::Status s = library_.Get(Fn::kGetRealtimeUsec, &get_realtime); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kGetMonotonicUsec, &get_monotonic); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kGetCursor, &get_cursor); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kRestartData, &restart_data); !s.ok()) return s;
    if (base::Status s = library_.Get(Fn::kEnumerateData, &enumerate_data); !s.ok()) return s;

    int r = get_realtime(journal_, &entry->realtime_usec);
    if (r < 0) return CallFailed("failed to get realtime timestamp", r);
    sd_id128_t boot_id;
    r = get_monotonic(journal_, &entry->monotonic_usec, &boot_id);
    if (r < 0) return CallFailed("failed to get monotonic timestamp", r);
    char* cursor = nullptr;
    r = get_cursor(journal_, &cursor);
    if (cursor != nullptr) {
      entry->cursor.assign(cursor);
      free(cursor);
    }
    if (r < 0) return CallFailed("failed to get cursor", r);

    entry->fields.Clear();
    restart_data(journal_);
    for (;;) {
      const void* data;
      size_t length;
      r = enumerate_data(journal_, &data, &length);
      if (r == 0) return base::Status::OK();
      if (r < 0) return CallFailed("failed to read message field", r);
      if (!entry->fields.Add(std::string_view(static_cast<const char*>(data), length))) {
        return base::Status::Error("failed to parse field");
      }
    }
  }

  bool DirectoryAppeared() override {
    struct stat st;
    for (const std::string& directory : missing_directories_) {
      if (stat(directory.c_str(), &st) == 0) return true;
    }
    return false;
  }

  void Close() override {
    sd::Close* close;
    if (library_.Get(Fn::kClose, &close).ok()) close(journal_);
    journal_ = nullptr;
  }

 private:
  Library& library_;
  sd_journal* journal_;
  const std::vector<std::string> missing_directories_;
};

}  // namespace

std::vector<std::string> JournalDirectories() { return {"/run/log/journal", "/var/log/journal"}; }

base::Status OpenLocalJournal(Library& library, std::unique_ptr<Reader>* out,
                              std::vector<std::string> directories) {
  sd::Open* open;
  sd::Query* get_fd;
  sd::Query* has_runtime_files;
  sd::Query* has_persistent_files;
  sd::Close* close;
  if (base::Status s = library.Get(Fn::kOpen, &open); !s.ok()) return s;
  if (base::Status s = library.Get(Fn::kGetFd, &get_fd); !s.ok()) return s;
  if (base::Status s = library.Get(Fn::kHasRuntimeFiles, &has_runtime_files); !s.ok()) return s;
  if (base::Status s = library.Get(Fn::kHasPersistentFiles, &has_persistent_files); !s.ok()) {
    return s;
  }
  if (base::Status s = library.Get(Fn::kClose, &close); !s.ok()) return s;

  // Looked at before the open: a directory made in between is then taken
  // for missing, which costs a needless reopen at worst, never a blind one.
  std::erase_if(directories, [](const std::string& directory) {
    struct stat st;
    return stat(directory.c_str(), &st) == 0;
  });

  constexpr std::string_view kFailed = "failed to open journal";
  sd_journal* handle = nullptr;
  // The SSH server logs as root, so its entries are always in the system
  // journal. Users' own journal files are left out: a user who may read only
  // theirs would otherwise pass the check below and wait forever, seeing nothing.
  int r = open(&handle, sd::kLocalOnly | sd::kSystem);
  if (r < 0) return CallFailed(kFailed, r);
  // Asking for the descriptor makes libsystemd watch the journal directories,
  // which process() then reads to find new files.
  r = get_fd(handle);
  if (r < 0) {
    close(handle);
    return CallFailed(kFailed, r);
  }
  // The open succeeds even when not one file could be opened (no right to
  // read the journal, or no journal at all); that reader would wait forever.
  const int runtime = has_runtime_files(handle);
  const int persistent = has_persistent_files(handle);
  if (runtime < 0 || persistent < 0) {
    close(handle);
    return CallFailed(kFailed, runtime < 0 ? runtime : persistent);
  }
  if (runtime == 0 && persistent == 0) {
    close(handle);
    return base::Status::Error("failed to open journal: no journal files are readable");
  }
  *out = std::make_unique<SdReader>(library, handle, std::move(directories));
  return base::Status::OK();
}

}  // namespace tarnwick::journal
