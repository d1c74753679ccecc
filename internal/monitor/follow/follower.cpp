#include "internal/monitor/follow/follower.h"

#include <utility>

#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

Follower::Follower(OpenJournal open_journal, std::vector<journal::MatchBranch> matches,
                   Reporter* reporter, Progress* progress)
    : open_journal_(std::move(open_journal)),
      matches_(std::move(matches)),
      reporter_(reporter),
      progress_(progress) {}

base::Status Follower::OpenNarrowed(Journal* out) {
  return OpenNarrowed(open_journal_, matches_, out);
}

base::Status Follower::OpenNarrowed(const OpenJournal& open_journal,
                                    const std::vector<journal::MatchBranch>& matches,
                                    std::unique_ptr<journal::Reader>* out) {
  base::Status opened = open_journal(out);
  if (opened.ok() && *out == nullptr) {
    opened = base::Status::Error("open succeeded without a journal");
  }
  if (!opened.ok()) {
    out->reset();
    return opened.Wrap("打开日志失败");
  }
  bool first_branch = true;
  for (const journal::MatchBranch& branch : matches) {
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

base::Status Follower::Open(uint64_t now_usec, bool from_head,
                            const std::optional<std::optional<Position>>& learned) {
  opened_usec_ = now_usec;
  new_from_usec_ = from_head ? 0 : now_usec;
  if (base::Status s = OpenNarrowed(&journal_); !s.ok()) return s;
  bool unreadable = false;
  if (const std::optional<Position> saved = progress_->Load(&unreadable)) {
    Found found = Found::kThere;
    if (base::Status s = StandPast(*journal_, *saved, &found, &pending_); !s.ok()) {
      reporter_->Failed(Failure::kLoadPosition, s.message());
      pending_ = false;
    } else {
      resumed_ = true;
      progress_->StartAt(*saved, true);
      if (found == Found::kGone && !saved->place_only)
        reporter_->PositionLost(saved->realtime_usec);
      if (found == Found::kGoneAhead) reporter_->PositionAhead(saved->realtime_usec);
      return base::Status::OK();
    }
  }
  // A place that cannot be read was said to mean the tail: so it is, never
  // a replay of all a host holds.
  if (from_head && !unreadable) {
    if (base::Status s = journal_->SeekRealtime(0); !s.ok()) return s.Wrap("跳转到日志开头失败");
    return base::Status::OK();
  }
  if (learned) {
    if (!*learned) {
      if (base::Status s = journal_->SeekRealtime(new_from_usec_); !s.ok()) {
        return s.Wrap("跳转到日志末尾失败");
      }
      return base::Status::OK();
    }
    Found found = Found::kThere;
    if (base::Status s = StandPast(*journal_, **learned, &found, &pending_); !s.ok()) {
      return s.Wrap("跳转到日志末尾失败");
    }
    progress_->StartAt(**learned, false);
    return base::Status::OK();
  }
  std::optional<Position> newest;
  if (base::Status s = journal_->SeekTail(&newest); !s.ok()) return s.Wrap("跳转到日志末尾失败");
  // Kept as this run's place until it handles an entry, so that a run that
  // handles none still lets the next one start here.
  if (!newest && progress_->keeps()) newest = NewestOfAnyKind();
  if (newest) progress_->StartAt(*newest, false);
  return base::Status::OK();
}

std::optional<Position> Follower::NewestOfAnyKind() {
  Journal any;
  std::optional<Position> newest;
  if (!open_journal_(&any).ok() || any == nullptr || !any->SeekTail(&newest).ok() || !newest) {
    return std::nullopt;
  }
  newest->place_only = true;
  return newest;
}

base::Status Follower::StandPast(journal::Reader& reader, const Position& place, Found* found,
                                 bool* pending) {
  *pending = false;
  bool advanced = false;
  if (!place.place_only) {
    if (base::Status s = reader.SeekCursor(place.cursor); !s.ok()) return s;
    if (base::Status s = reader.Next(&advanced); !s.ok()) return s;
  }
  if (advanced) {
    if (base::Status s = reader.ReadEntry(&entry_); !s.ok()) return s;
    // The step lands on the entry (or on its copy in persistent storage,
    // which has other sequence numbers but the same times) unless it is gone.
    if (entry_.realtime_usec == place.realtime_usec &&
        entry_.monotonic_usec == place.monotonic_usec) {
      *found = Found::kThere;
      return base::Status::OK();
    }
  }
  // Gone, or a place only: what was stored after its time is new.
  *found = Found::kGone;
  if (base::Status s = reader.SeekRealtime(place.realtime_usec + 1); !s.ok()) return s;
  if (base::Status s = reader.Next(&advanced); !s.ok()) return s;
  if (advanced) {
    if (base::Status s = reader.ReadEntry(&entry_); !s.ok()) return s;
    *pending = true;
    return base::Status::OK();
  }
  // Nothing was stored after its time, and that time is still to come (the
  // clock was stepped back, or the position came from another machine):
  // waiting for entries after it would skip every entry until the clock
  // passes it, so the tail it is.
  if (place.realtime_usec >= opened_usec_) {
    *found = Found::kGoneAhead;
    std::optional<Position> newest;
    if (base::Status s = reader.SeekTail(&newest); !s.ok()) return s;
  }
  return base::Status::OK();
}

Follower::Pass Follower::Step(const HandleEntry& handle) {
  if (!*truncation_said_ && journal_->FoundTruncatedFile()) {
    reporter_->Say(FixedLine::kTruncatedFile);
    *truncation_said_ = true;
  }
  // A pending entry comes of a positioning, which libsystemd took afresh.
  if (stand_again_ && !pending_) {
    if (base::Status s = StandAfterHandled(*journal_, &pending_); !s.ok()) {
      reporter_->Failed(Failure::kReadJournal, s.message());
      return Pass::kFailed;
    }
  }
  stand_again_ = false;
  if (pending_) {
    pending_ = false;
    Hand(handle);
    return Pass::kEntry;
  }
  bool advanced = false;
  if (base::Status s = journal_->Next(&advanced); !s.ok()) {
    reporter_->Failed(Failure::kReadJournal, s.message());
    return Pass::kFailed;
  }
  if (!advanced) {
    if (const std::optional<journal::TimeSpan> lost = journal_->TakeDeletedSpan()) {
      reporter_->EntriesDeleted(lost->from_usec, lost->to_usec);
    }
    return Pass::kNothing;
  }
  if (base::Status s = journal_->ReadEntry(&entry_); !s.ok()) {
    reporter_->Failed(Failure::kReadEntry, s.message());
    return Pass::kEntry;
  }
  Hand(handle);
  return Pass::kEntry;
}

void Follower::Hand(const HandleEntry& handle) {
  const Handled handled = handle(entry_, resumed_ && entry_.realtime_usec < opened_usec_);
  progress_->Handled(entry_, handled.reported, handled.alert);
}

base::Status Follower::StandAfterHandled(journal::Reader& reader, bool* pending) {
  *pending = false;
  if (const std::optional<Position>& handled = progress_->handled()) {
    Found found = Found::kThere;
    return StandPast(reader, *handled, &found, pending);
  }
  // Nothing there at the first open: every entry stored since is new.
  return reader.SeekRealtime(new_from_usec_);
}

bool Follower::Reopen() {
  Journal reopened;
  bool pending = false;
  base::Status s = OpenNarrowed(&reopened);
  if (s.ok()) s = StandAfterHandled(*reopened, &pending);
  if (!s.ok()) {
    // The old journal still shows what it can; a later quiet pass tries again.
    reporter_->Failed(Failure::kReopenJournal, s.message());
    return false;
  }
  journal_ = std::move(reopened);
  pending_ = pending;
  stand_again_ = false;
  return true;
}

}  // namespace tarnwick::monitor
