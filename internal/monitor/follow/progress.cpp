#include "internal/monitor/follow/progress.h"

#include <utility>

#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

Progress::Progress(PositionStore* store, base::Pacing* pacing, Reporter* reporter,
                   AlertsWritten alerts_written, AwaitWritten await_written, KeepAlso keep_also)
    : store_(store),
      pacing_(pacing),
      reporter_(reporter),
      alerts_written_(std::move(alerts_written)),
      await_written_(std::move(await_written)),
      keep_also_(std::move(keep_also)) {}

std::optional<Position> Progress::Load(bool* unreadable) {
  if (unreadable != nullptr) *unreadable = false;
  if (store_ == nullptr) return std::nullopt;
  std::optional<Position> saved;
  if (base::Status s = store_->Load(&saved); !s.ok()) {
    reporter_->Failed(Failure::kLoadPosition, s.message());
    if (unreadable != nullptr) *unreadable = true;
    return std::nullopt;
  }
  return saved;
}

void Progress::StartAt(const Position& place, bool saved) {
  handled_ = place;
  if (saved) {
    saved_ = place;
  } else if (store_ != nullptr) {
    // Kept at once, before the service manager hears that the start is done:
    // a kill right after it must still leave the next run this place.
    Save();
  }
}

void Progress::Handled(const journal::Entry& entry, bool reported, uint64_t alert) {
  if (store_ == nullptr) {
    handled_ = entry.position();
    return;
  }
  if (alert != 0) {
    waiting_.push_back({alert, handled_});
    if (await_written_) await_written_(alert);
  }
  handled_ = entry.position();
  urgent_ = urgent_ || reported;
  if (reported || Due()) Save();
}

void Progress::Quiet() {
  if (store_ != nullptr && Due()) Save();
}

bool Progress::Due() const {
  // After a failed save, a store that is full or gone is tried again for
  // each new login, else once an interval.
  return (urgent_ && !failure_said_) || pacing_->Now() - saved_at_ >= kQuietSaveInterval;
}

void Progress::Finish(base::Pacing::Clock::time_point deadline) {
  if (store_ == nullptr) return;
  for (Keepable(); !waiting_.empty() && pacing_->Now() < deadline; Keepable()) {
    pacing_->Pause(kAlertWaitStep);
  }
  Save(/*finishing=*/true);
}

const std::optional<Position>& Progress::Keepable() {
  const uint64_t written = alerts_written_();
  while (!waiting_.empty() && waiting_.front().alert <= written) waiting_.pop_front();
  return waiting_.empty() ? handled_ : waiting_.front().before;
}

void Progress::Save(bool finishing) {
  const std::optional<Position>& keep = Keepable();
  if (keep_also_) keep_also_(alerts_written_(), finishing);
  // A place without a cursor is none: a store must never hold one that its
  // own Load would refuse.
  if (keep && !keep->cursor.empty() && !(saved_ && saved_->cursor == keep->cursor)) {
    saved_at_ = pacing_->Now();
    if (base::Status s = store_->Save(*keep); !s.ok()) {
      // Once until a save works again: a full disk must not fill the log.
      if (!failure_said_) reporter_->Failed(Failure::kSavePosition, s.message());
      failure_said_ = true;
      return;
    }
    failure_said_ = false;
    saved_ = keep;
    written_at_ = saved_at_;
  } else {
    // Nothing new to keep: the next look is a second on, so that a quiet
    // pass costs a comparison a second, not one a pass.
    saved_at_ = pacing_->Now();
    if (saved_at_ - written_at_ >= kStoreRestAfter) store_->Rest();
  }
  if (waiting_.empty()) urgent_ = false;
}

}  // namespace tarnwick::monitor
