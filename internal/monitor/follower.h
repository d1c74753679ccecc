#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/status.h"
#include "internal/journal/reader.h"

namespace tarnwick::base {
class ServiceNotifier;
}

namespace tarnwick::monitor {

class Reporter;

// Pauses between polls of a quiet journal, and after a failed step.
inline constexpr std::chrono::milliseconds kQuietPause{100};
inline constexpr std::chrono::milliseconds kErrorPause{1000};
// At the stop, how long the follower may go on reading what is already there.
inline constexpr std::chrono::seconds kStopReadLimit{2};
// The least time between two saves of the position for entries that gave
// nothing to report.
inline constexpr std::chrono::seconds kQuietSaveInterval{1};
// How often a quiet follower looks whether a journal directory was made or
// replaced.
inline constexpr std::chrono::seconds kDirectoryCheckInterval{1};

// Where an entry stands in the journal: its cursor and its two times.
struct Position {
  std::string cursor;  // empty: no entry
  uint64_t realtime_usec = 0;
  uint64_t monotonic_usec = 0;
};

// Keeps the position of the entry handled last across runs.
class PositionStore {
 public:
  virtual ~PositionStore() = default;
  // The position saved last; nothing when none was ever saved.
  virtual base::Status Load(std::optional<Position>* out) = 0;
  virtual base::Status Save(const Position& position) = 0;
};

// Follows the journal: opens it narrowed to the entries that count, reads it
// forward, and hands each new entry on, once, in journal order. Reads that fail
// are reported and retried; when a journal directory is made or replaced
// after the open, the journal is opened anew and followed on right after the last
// entry handled. With a position store, a new run goes on right after the
// entry that the last run handled last. One thread uses a follower; the stop
// flag may be set from any.
class Follower {
 public:
  // Opens the journal; a success sets the reader.
  using OpenJournal = std::function<base::Status(std::unique_ptr<journal::Reader>*)>;
  using Pause = std::function<void(std::chrono::milliseconds)>;
  // Handles one entry; the entry counts as handled once this returns. `stored`
  // tells that the entry was stored before this run opened the journal (a
  // run resumed from a saved position). Returns whether it reported anything.
  using HandleEntry = std::function<bool(const journal::Entry& entry, bool stored)>;

  // `reporter` must outlive the follower, as must `store` and `notifier`,
  // which may be null (no saved position; no service manager to tell).
  Follower(OpenJournal open_journal, Pause pause, Reporter* reporter,
           PositionStore* store = nullptr, const base::ServiceNotifier* notifier = nullptr);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Opens and narrows the journal and stands at its tail, so that the first
  // entry handed on is the first stored after this call; `now_usec` (real
  // time) is kept as the start of what counts as new until an entry has been
  // handled. With a saved position whose entry is still there, stands right
  // after it instead; when that entry is gone, reports that logins after its
  // time may be missing and stands before the first entry stored after it;
  // a store that cannot be read is reported, and the tail taken. Fails with the first step that
  // failed ("打开日志失败: ...", "添加日志过滤器<match>失败: ...", "添加日志过滤器分支失败: ...",
  // "跳转到日志末尾失败: ..."); a journal opened before the failure stays
  // open until the follower is destroyed.
  base::Status Open(uint64_t now_usec);

  // Hands each new entry to `handle` until `stop` is set, looked at before
  // each pass; then reads on, for at most kStopReadLimit, until nothing new
  // is there, saves the position and closes the journal. With a store, the
  // position is saved after every entry that reported something, at most
  // every kQuietSaveInterval for others. Sends the service manager's
  // keep-alive when due. Only after a successful Open.
  void Run(const std::atomic<bool>& stop, const HandleEntry& handle);

 private:
  using Journal = std::unique_ptr<journal::Reader>;

  // Opens the journal into `*out` and narrows it; the first open and every
  // reopen take this one way. On a failed match `*out` keeps the opened journal.
  base::Status OpenNarrowed(Journal* out);
  // Replaces the journal with one opened anew, positioned right after the
  // entry handled last, and hands on an entry that the positioning read. On
  // failure reports it, keeps the old journal and pauses.
  void Reopen(const HandleEntry& handle);
  // Positions `reader` right after the entry handled last, or at the first
  // open's time before any was handled. Sets `*pending` when it stands on a
  // new entry, read into entry_ and not handed on yet.
  base::Status SeekPastHandled(journal::Reader& reader, bool* pending);
  // What one pass found.
  enum class Pass { kEntry, kNothing, kReopened, kFailed };
  Pass Step(const HandleEntry& handle);
  // Hands entry_ on, marks it handled and saves the position when due.
  void Hand(const HandleEntry& handle);
  // Stands right after the saved position, or reports why not.
  base::Status Resume(const Position& saved);
  void SavePosition();

  using Clock = std::chrono::steady_clock;

  const OpenJournal open_journal_;
  const Pause pause_;
  Reporter* const reporter_;
  PositionStore* const store_;
  const base::ServiceNotifier* const notifier_;

  Journal journal_;
  journal::Entry entry_;                 // the entry last read; reused for every read
  Position handled_;                     // the entry handled last
  uint64_t opened_usec_ = 0;             // real time of the first open
  uint64_t sigbus_faults_at_start_ = 0;  // the process's absorbed faults before the first open
  bool fault_reported_ = false;          // a truncated journal file has been reported
  bool resumed_ = false;                 // Open stood after a saved position
  bool unsaved_ = false;                 // handled_ is newer than the saved position
  bool save_failure_reported_ = false;   // since the last save that worked
  Clock::time_point saved_at_{};
  Clock::time_point kept_alive_at_{};
  Clock::time_point directories_checked_at_{};
};

}  // namespace tarnwick::monitor
