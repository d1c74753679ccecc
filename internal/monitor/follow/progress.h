#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "internal/base/pacing.h"
#include "internal/journal/reader.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::monitor {

class Reporter;

// The least time between two saves of the position for entries that gave
// nothing to report.
inline constexpr std::chrono::seconds kQuietSaveInterval{1};
// How long saves must have paused before the store lets go of the file it
// keeps open between them (a file held open for writing keeps its file
// system from being remounted read-only).
inline constexpr std::chrono::seconds kStoreRestAfter{10};
// How often the stop looks whether the alerts it waits for are written.
inline constexpr std::chrono::milliseconds kAlertWaitStep{10};

// How far the follower has come, and keeping that across runs in a position
// store. The place kept is never past an entry whose alert has not been
// written yet (the alert handler's Done), so a kill, or a stop that cannot
// wait for a slow output, leaves that entry to the next run, which shows it
// again: an alert may come twice, never not at all. Saved after every entry
// that reported something (once its alert is written), at most every
// kQuietSaveInterval for other entries, and at the stop. A failed save is
// said once, until a save works again. One thread uses it.
class Progress {
 public:
  // How many alerts the alert handler has written, in queue order.
  using AlertsWritten = std::function<uint64_t()>;
  // Waits, within a bound of its own, until the alert of queue number `alert`
  // is written: the place is then kept past its entry at once, and a kill
  // right after a login shows it again only when its alert was late.
  using AwaitWritten = std::function<void(uint64_t alert)>;
  // Keeps what else follows the same rule, given the alerts written, at each
  // save; `finishing` at the stop's.
  using KeepAlso = std::function<void(uint64_t alerts_written, bool finishing)>;

  // `store` null: nothing is kept across runs. `pacing` and `reporter` must
  // outlive it, as must `store`.
  Progress(PositionStore* store, base::Pacing* pacing, Reporter* reporter,
           AlertsWritten alerts_written, AwaitWritten await_written = {}, KeepAlso keep_also = {});
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the last run kept, if anything; a store that cannot be read is
  // reported ("读取保存的日志位置失败, 从日志末尾开始: ...") and is nothing, and
  // `*unreadable` (when given) tells.
  std::optional<Position> Load(bool* unreadable = nullptr);

  // The place this run starts from, before any entry is handled: the saved
  // position it resumed from (`saved` true), or the newest entry there was at
  // the start, which is saved at once. A run that handles nothing keeps it.
  void StartAt(const Position& place, bool saved);

  // `entry` has been handed on: `reported` whether it gave anything, `alert`
  // the queue number of the alert it queued (0: none). Saves when due.
  void Handled(const journal::Entry& entry, bool reported, uint64_t alert);

  // A quiet pass: saves what has become safe to keep, when due.
  void Quiet();

  // At the stop: waits until every alert queued is written or `deadline`
  // has passed, then saves what is safe to keep.
  void Finish(base::Pacing::Clock::time_point deadline);

  // Whether places are kept across runs (a store was given).
  bool keeps() const { return store_ != nullptr; }

  // The entry handled last, or the start place; nothing before either.
  const std::optional<Position>& handled() const { return handled_; }

 private:
  // An entry with an alert not yet known to be written, and the place before it.
  struct Waiting {
    uint64_t alert;
    std::optional<Position> before;
  };

  // The newest place whose every alert is written.
  const std::optional<Position>& Keepable();
  // Whether a save is due without a new login.
  bool Due() const;
  void Save(bool finishing = false);

  PositionStore* const store_;
  base::Pacing* const pacing_;
  Reporter* const reporter_;
  const AlertsWritten alerts_written_;
  const AwaitWritten await_written_;
  const KeepAlso keep_also_;

  std::optional<Position> handled_;             // the entry handled last, or the start place
  std::deque<Waiting> waiting_;                 // in handling order
  std::optional<Position> saved_;               // what the store holds, as far as is known
  bool urgent_ = false;                         // an entry that reported something is not kept yet
  bool failure_said_ = false;                   // since the last save that worked
  base::Pacing::Clock::time_point saved_at_{};  // last looked whether to save
  base::Pacing::Clock::time_point written_at_{};  // last saved something new
};

}  // namespace tarnwick::monitor
