#include "internal/monitor/follower.h"

#include <utility>

#include "internal/base/service_notify.h"
#include "internal/journal/process.h"
#include "internal/monitor/recognition.h"
#include "internal/monitor/report.h"

namespace tarnwick::monitor {

Follower::Follower(OpenJournal open_journal, Pause pause, Reporter* reporter, PositionStore* store,
                   const base::ServiceNotifier* notifier)
    : open_journal_(std::move(open_journal)),
      pause_(std::move(pause)),
      reporter_(reporter),
      store_(store),
      notifier_(notifier) {}

base::Status Follower::OpenNarrowed(Journal* out) {
  base::Status opened = open_journal_(out);
  if (opened.ok() && *out == nullptr) {
    opened = base::Status::Error("open succeeded without a journal");
  }
  if (!opened.ok()) {
    out->reset();
    return opened.Wrap("打开日志失败");
  }
  bool first_branch = true;
  for (const MatchBranch& branch : JournalMatches()) {
    if (!first_branch) {
      if (base::Status s = (*out)->AddDisjunction(); !s.ok())
        return s.Wrap("添加日志过滤器分支失败");
    }
    first_branch = false;
    for (const std::string& match : branch) {
      if (base::Status s = (*out)->AddMatch(match); !s.ok()) {
        return s.Wrap("添加日志过滤器" + match + "失败");
      }
    }
  }
  return base::Status::OK();
}

base::Status Follower::Open(uint64_t now_usec) {
  // Faults count from here: reading the journal may raise them from its open on.
  sigbus_faults_at_start_ = journal::AbsorbedSigbusFaults();
  opened_usec_ = now_usec;
  if (base::Status s = OpenNarrowed(&journal_); !s.ok()) return s;
  std::optional<Position> saved;
  if (store_ != nullptr) {
    if (base::Status s = store_->Load(&saved); !s.ok()) {
      reporter_->Failed(Failure::kLoadPosition, s.message());
      saved.reset();
    }
  }
  if (saved) {
    base::Status resumed = Resume(*saved);
    if (resumed.ok()) return resumed;
    reporter_->Failed(Failure::kLoadPosition, resumed.message());
  }
  if (base::Status s = journal_->SeekTail(); !s.ok()) return s.Wrap("跳转到日志末尾失败");
  return base::Status::OK();
}

base::Status Follower::Resume(const Position& saved) {
  if (base::Status s = journal_->SeekCursor(saved.cursor); !s.ok()) return s;
  bool advanced = false;
  if (base::Status s = journal_->Next(&advanced); !s.ok()) return s;
  if (advanced) {
    if (base::Status s = journal_->ReadEntry(&entry_); !s.ok()) return s;
  }
  resumed_ = true;
  handled_ = saved;
  // The step lands on the saved entry (or on its copy in persistent storage,
  // which has other sequence numbers but the same times) unless it is gone.
  if (advanced && entry_.realtime_usec == saved.realtime_usec &&
      entry_.monotonic_usec == saved.monotonic_usec) {
    return base::Status::OK();
  }
  reporter_->PositionLost(saved.realtime_usec);
  return journal_->SeekRealtime(saved.realtime_usec + 1);
}

void Follower::Run(const std::atomic<bool>& stop, const HandleEntry& handle) {
  if (notifier_ != nullptr && notifier_->KeepAliveEvery()) {
    notifier_->KeepAlive();
    kept_alive_at_ = Clock::now();
  }
  while (!stop.load(std::memory_order_acquire)) {
    switch (Step(handle)) {
      case Pass::kEntry:
      case Pass::kReopened:
        break;
      case Pass::kNothing:
        if (unsaved_ && Clock::now() - saved_at_ >= kQuietSaveInterval) SavePosition();
        pause_(kQuietPause);
        break;
      case Pass::kFailed:
        pause_(kErrorPause);
        break;
    }
  }
  // What is already stored when the stop comes is still handed on, so that a
  // login just before it is not lost; the limit keeps a flood from holding
  // the stop up.
  const Clock::time_point until = Clock::now() + kStopReadLimit;
  for (Pass pass = Pass::kEntry;
       (pass == Pass::kEntry || pass == Pass::kReopened) && Clock::now() < until;) {
    pass = Step(handle);
  }
  if (unsaved_) SavePosition();
  // The follower closes the journal itself: only it knows when the loop has
  // stopped using it, and a stop must not wait for that.
  journal_.reset();
}

Follower::Pass Follower::Step(const HandleEntry& handle) {
  if (notifier_ != nullptr) {
    if (const auto every = notifier_->KeepAliveEvery();
        every && Clock::now() - kept_alive_at_ >= *every) {
      notifier_->KeepAlive();
      kept_alive_at_ = Clock::now();
    }
  }
  // The handler that absorbed the fault may not log, and libsystemd does not
  // tell: it only finds invalid objects where the file has gone.
  if (!fault_reported_ && journal::AbsorbedSigbusFaults() > sigbus_faults_at_start_) {
    reporter_->Say(FixedLine::kTruncatedFile);
    fault_reported_ = true;
  }
  bool advanced = false;
  if (base::Status s = journal_->Next(&advanced); !s.ok()) {
    reporter_->Failed(Failure::kReadJournal, s.message());
    return Pass::kFailed;
  }
  if (!advanced) {
    std::optional<journal::TimeSpan> lost;
    if (base::Status s = journal_->TakeDeletedSpan(&lost); !s.ok()) {
      reporter_->Failed(Failure::kReadJournal, s.message());
    } else if (lost) {
      reporter_->EntriesDeleted(lost->from_usec, lost->to_usec);
    }
    // A journal directory made or replaced is rare, and a stat of each costs
    // more than the rest of a quiet pass: looked at once a second.
    if (Clock::now() - directories_checked_at_ < kDirectoryCheckInterval) return Pass::kNothing;
    directories_checked_at_ = Clock::now();
    if (!journal_->DirectoriesChanged()) return Pass::kNothing;
    Reopen(handle);
    return Pass::kReopened;
  }
  if (base::Status s = journal_->ReadEntry(&entry_); !s.ok()) {
    reporter_->Failed(Failure::kReadEntry, s.message());
    return Pass::kEntry;
  }
  Hand(handle);
  return Pass::kEntry;
}

void Follower::Hand(const HandleEntry& handle) {
  const bool reported = handle(entry_, resumed_ && entry_.realtime_usec < opened_usec_);
  handled_.cursor.assign(entry_.cursor);
  handled_.realtime_usec = entry_.realtime_usec;
  handled_.monotonic_usec = entry_.monotonic_usec;
  unsaved_ = true;
  if (store_ != nullptr && (reported || Clock::now() - saved_at_ >= kQuietSaveInterval)) {
    SavePosition();
  }
}

void Follower::SavePosition() {
  if (store_ == nullptr) return;
  saved_at_ = Clock::now();
  if (base::Status s = store_->Save(handled_); !s.ok()) {
    // Once until a save works again: a full disk must not fill the log.
    if (!save_failure_reported_) reporter_->Failed(Failure::kSavePosition, s.message());
    save_failure_reported_ = true;
    return;
  }
  save_failure_reported_ = false;
  unsaved_ = false;
}

void Follower::Reopen(const HandleEntry& handle) {
  Journal reopened;
  bool pending = false;
  base::Status s = OpenNarrowed(&reopened);
  if (s.ok()) s = SeekPastHandled(*reopened, &pending);
  if (!s.ok()) {
    // The old journal still shows what it can; the next quiet pass tries again.
    reporter_->Failed(Failure::kReopenJournal, s.message());
    pause_(kErrorPause);
    return;
  }
  journal_ = std::move(reopened);
  if (pending) Hand(handle);
}

base::Status Follower::SeekPastHandled(journal::Reader& reader, bool* pending) {
  // Nothing handled yet: every entry stored since the first open is new.
  if (handled_.cursor.empty()) return reader.SeekRealtime(opened_usec_);
  if (base::Status s = reader.SeekCursor(handled_.cursor); !s.ok()) return s;
  bool advanced = false;
  if (base::Status s = reader.Next(&advanced); !s.ok() || !advanced) return s;
  if (base::Status s = reader.ReadEntry(&entry_); !s.ok()) {
    reporter_->Failed(Failure::kReadEntry, s.message());
    return base::Status::OK();
  }
  // The step lands on the entry handled last (or on its copy in persistent
  // storage, which has other sequence numbers but the same times), unless that
  // entry is gone: then it is the first new one.
  *pending = entry_.realtime_usec != handled_.realtime_usec ||
             entry_.monotonic_usec != handled_.monotonic_usec;
  return base::Status::OK();
}

}  // namespace tarnwick::monitor
