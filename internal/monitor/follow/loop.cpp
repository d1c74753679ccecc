#include "internal/monitor/follow/loop.h"

#include <algorithm>
#include <deque>
#include <set>
#include <string_view>
#include <utility>

#include "internal/journal/cursor.h"
#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

struct Loop::Host {
  std::string key;
  std::string name;
  bool local = false;
  std::unique_ptr<Progress> progress;
  std::unique_ptr<Follower> follower;
  bool open = false;     // the follower's Open worked: it may be stepped
  bool busy = false;     // may have entries to hand on; then it is in busy_
  bool noticed = false;  // told of since its last pass
  bool unsure = false;   // a look after a notice found nothing: it may hide an entry
  // Since the last sweep: told of, read to its end.
  bool told_since_sweep = false;
  bool read_since_sweep = false;
  base::Pacing::Clock::time_point paused_until{};
  base::Pacing::Clock::time_point rested_until{};  // read to its end: not read again before
  std::deque<std::string> recent;                  // identities of its latest logins, oldest first
  // The newest of its entries handed on, in its own order: its boot, and
  // its monotonic time in that boot.
  std::string newest_boot;
  uint64_t newest_monotonic = 0;
  // Entries before this real time are its past (JoinedAt), learned; and
  // what the past held that has not been said yet.
  std::optional<uint64_t> past_until;
  struct {
    uint64_t logins = 0, roots = 0, from_usec = 0, to_usec = 0;
    int quiet_sweeps = 0;  // since its last entry
  } past;

  // Whether `entry` was handed on already: an uploader sends again what the
  // collector did not acknowledge, also across a restart of the daemon. A
  // host writes the entries of a boot in the order of their monotonic
  // times, so one of the newest's boot from before it is sent again and one
  // after it is new; one of another boot, or at the same time, is told by
  // its identity (made only then: the common case costs no string).
  bool SentAgain(const journal::Entry& entry, const journal::Cursor& cursor) const {
    if (!cursor.boot.empty() && cursor.boot == newest_boot) {
      if (entry.monotonic_usec < newest_monotonic) return true;
      if (entry.monotonic_usec > newest_monotonic) return false;
    }
    const std::string identity = cursor.Identity();
    return !identity.empty() && Recent(identity);
  }
  void Newest(const journal::Cursor& cursor, uint64_t monotonic_usec) {
    if (cursor.boot.empty()) return;
    if (cursor.boot != newest_boot) {
      newest_boot = std::string(cursor.boot);
      newest_monotonic = monotonic_usec;
    } else if (monotonic_usec > newest_monotonic) {
      newest_monotonic = monotonic_usec;
    }
  }

  bool Recent(const std::string& identity) const {
    return std::find(recent.begin(), recent.end(), identity) != recent.end();
  }
  void Remember(std::string identity) {
    if (identity.empty()) return;
    recent.push_back(std::move(identity));
    if (recent.size() > kRecentPerHost) recent.pop_front();
  }
};

Loop::Loop(Source* source, std::vector<journal::MatchBranch> matches, base::Pacing* pacing,
           Reporter* reporter, MakeProgress make_progress, const base::ServiceNotifier* notifier)
    : source_(source),
      matches_(std::move(matches)),
      pacing_(pacing),
      reporter_(reporter),
      make_progress_(std::move(make_progress)),
      keep_alive_(notifier, pacing) {}

Loop::~Loop() = default;

base::Status Loop::Open(uint64_t now_usec, const PastRead& learned) {
  opened_usec_ = now_usec;
  swept_at_ = pacing_->Now();
  if (base::Status s = source_->Open(); !s.ok()) return s.Wrap("打开日志失败");
  const bool new_in_whole = source_->NewInWholeAtStart();
  for (const Source::Host& found : source_->Hosts()) {
    std::optional<std::optional<Position>> past;
    if (const auto read = learned.find(found.key); read != learned.end()) past = read->second;
    if (base::Status s = AddHost(found, new_in_whole, past); !s.ok() && found.local) return s;
  }
  return base::Status::OK();
}

base::Status Loop::AddHost(const Source::Host& found, bool from_head,
                           const std::optional<std::optional<Position>>& learned) {
  auto owned = std::make_unique<Host>();
  Host& host = *owned;
  host.key = found.key;
  host.name = found.name;
  host.local = found.local;
  std::unique_ptr<Host>& slot = hosts_[found.key];
  if (slot != nullptr) Unlist(*slot);
  slot = std::move(owned);
  base::Status error = base::Status::OK();
  host.progress = make_progress_(source_->StoreOf(found.key, &error));
  host.follower = std::make_unique<Follower>(
      [this, key = found.key](std::unique_ptr<journal::Reader>* out) {
        return source_->OpenReader(key, out);
      },
      matches_, reporter_, host.progress.get());
  host.follower->ShareTruncationNotice(&truncation_said_);
  if (base::Status s = host.follower->Open(opened_usec_, from_head, learned); !s.ok()) {
    // A host the source requires fails the start; any other is tried again
    // when its files change.
    if (!found.local && !source_->FailureSaid(found.key)) {
      reporter_->Failed(Failure::kReopenJournal, s.message());
    }
    return s;
  }
  if (const std::optional<Position>& place = host.progress->handled()) {
    const journal::Cursor cursor = journal::Cursor::Parse(place->cursor);
    host.Remember(cursor.Identity());
    host.Newest(cursor, place->monotonic_usec);
  }
  // A host read from its head that did not go on from a place of its own
  // joined: what it logged before is its past.
  if (from_head && !found.local && !host.follower->resumed()) {
    if (const std::optional<uint64_t> joined = source_->JoinedAt(found.key)) {
      const uint64_t slack = std::chrono::microseconds(kJoinClockSlack).count();
      host.past_until = *joined > slack ? *joined - slack : 0;
    }
  }
  host.open = true;
  MarkBusy(host);
  return base::Status::OK();
}

void Loop::MarkBusy(Host& host) {
  if (host.busy) return;
  host.busy = true;
  busy_.push_back(&host);
}

void Loop::Unlist(const Host& host) { std::erase(busy_, &host); }

void Loop::SayPast(Host& host) {
  if (host.past.logins == 0) return;
  reporter_->HostPastLearned(host.name, host.past.logins, host.past.roots, host.past.from_usec,
                             host.past.to_usec);
  host.past = {};
}

bool Loop::Rescan() {
  bool changed = false;
  const std::vector<Source::Host> hosts = source_->Hosts();
  std::set<std::string_view> there;
  for (const Source::Host& found : hosts) there.insert(found.key);
  // A host whose files are all gone is read to its end and closed: its
  // descriptors, and the disk space of its deleted files, are freed. Should
  // it come back, it goes on from its saved place.
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    Host& host = *it->second;
    if (there.contains(host.key) || host.local) {
      ++it;
      continue;
    }
    ReadToEnd(host);
    host.progress->Finish(pacing_->Now());  // what is safe to keep, at once
    const std::string key = host.key;
    Unlist(host);
    it = hosts_.erase(it);
    source_->Closed(key);
  }
  for (const Source::Host& found : hosts) {
    const auto known = hosts_.find(found.key);
    if (known == hosts_.end()) {
      // A failure is said, and the host tried again when its files change.
      changed = AddHost(found, /*from_head=*/true).ok() || changed;
      continue;
    }
    changed = Renew(*known->second) || changed;
  }
  return changed;
}

bool Loop::Renew(Host& host) {
  if (!source_->FilesChanged(host.key, host.follower->reader())) return false;
  // What the old files still hold is read before the new set is taken up:
  // a file that went (a vacuum) may hold the host's last entries.
  ReadToEnd(host);
  if (!host.open || (!host.local && !host.progress->handled())) {
    // Never opened, or a collector's host without a place yet: a first
    // open, as when it came. (Nothing handled means nothing to go on after;
    // standing at a time instead would pass over what a host whose clock is
    // behind sends.)
    const Source::Host found{.key = host.key, .name = host.name, .local = false};
    return AddHost(found, /*from_head=*/true).ok();  // replaces `host`; a failure is said
  }
  if (!host.follower->Reopen()) {
    host.paused_until = pacing_->Now() + kErrorPause;
    return false;
  }
  host.unsure = false;
  MarkBusy(host);
  return true;
}

void Loop::ReadToEnd(Host& host) {
  if (!host.open) return;
  while (Drain(host, kHostBatch) && !stop_->load(std::memory_order_acquire)) {
  }
}

bool Loop::Drain(Host& host, int most, base::Pacing::Clock::time_point until) {
  const Follower::HandleEntry handle = [this, &host](const journal::Entry& entry, bool stored) {
    // The local journal is never sent again: libsystemd shows an entry kept
    // in both runtime and persistent files once.
    if (host.local) return (*handle_)(entry, stored, host.name);
    const journal::Cursor cursor = journal::Cursor::Parse(entry.cursor);
    if (host.SentAgain(entry, cursor)) return Handled{};
    host.Newest(cursor, entry.monotonic_usec);
    if (host.past_until && entry.realtime_usec < *host.past_until) {
      const Learned learned = (*learn_)(entry, host.name);
      if (learned.login) {
        if (host.past.logins++ == 0) host.past.from_usec = entry.realtime_usec;
        host.past.to_usec = entry.realtime_usec;
        if (learned.root) ++host.past.roots;
      }
      host.past.quiet_sweeps = 0;
      return Handled{.reported = learned.login};
    }
    SayPast(host);  // what it logged after it joined ends its past
    // A host's login happened when its own clock says, however late it came.
    const Handled handled = (*handle_)(entry, /*stored=*/true, host.name);
    if (handled.reported) host.Remember(cursor.Identity());
    return handled;
  };
  const bool noticed = std::exchange(host.noticed, false);
  bool stood_again = false;
  for (int n = 0; n < most; ++n) {
    keep_alive_.IfDue();
    if (until != base::Pacing::Clock::time_point::max() && pacing_->Now() >= until) return false;
    switch (host.follower->Step(handle)) {
      case Follower::Pass::kEntry:
        // libsystemd looked at the host's files afresh: an entry it hid
        // before would have come first.
        host.unsure = false;
        ++handed_;
        continue;
      case Follower::Pass::kNothing:
        if (n == 0 && noticed && pace_.stand_again_at_once && !stood_again) {
          // It may hide an entry: stood again, and looked at once more.
          host.follower->StandAgain();
          stood_again = true;
          continue;
        }
        if (n == 0 && noticed && !pace_.stand_again_at_once) host.unsure = true;
        host.read_since_sweep = true;
        host.rested_until = pacing_->Now() + pace_.rest;
        host.busy = false;
        host.progress->Quiet();
        return false;
      case Follower::Pass::kFailed:
        host.busy = false;
        host.paused_until = pacing_->Now() + kErrorPause;
        return false;
    }
  }
  return true;
}

bool Loop::ReadBusy() {
  // The hosts that may have entries, found without walking them all: a
  // collector has hundreds, a few of them written to at a time.
  reading_.swap(busy_);
  bool more = false;
  const base::Pacing::Clock::time_point now = pacing_->Now();
  for (Host* const listed : reading_) {
    Host& host = *listed;
    if (!host.busy || !host.open) {
      host.busy = false;
      continue;
    }
    if (host.paused_until > now) {
      busy_.push_back(&host);  // read once its pause is over
      continue;
    }
    if (host.rested_until > now) {
      busy_.push_back(&host);  // read at the first pass after its rest: no wake of its own
      continue;
    }
    if (Drain(host, kHostBatch)) {
      busy_.push_back(&host);
      more = true;
    }
  }
  reading_.clear();
  return more;
}

bool Loop::Sweep() {
  for (auto& [key, host] : hosts_) {
    // An upload of a host's past comes in bursts: said once it is over.
    if (host->past.logins > 0 && ++host->past.quiet_sweeps >= kPastQuietSweeps) SayPast(*host);
    if (!host->open) continue;
    // A host told of since the last sweep shows what it hides at the look
    // after its next write, which finds its entry count changed; one that
    // has gone quiet is stood again.
    if (host->unsure && !host->told_since_sweep) {
      host->unsure = false;
      host->follower->StandAgain();
      host->read_since_sweep = false;
    }
    // Read now unless it was since the last sweep: a host's notices are its
    // looks, a sweep is for a change that may have gone unseen.
    if (!host->read_since_sweep) MarkBusy(*host);
    host->told_since_sweep = false;
    host->read_since_sweep = false;
  }
  if (source_->Sweep()) return Rescan();
  bool renewed = false;
  for (auto& [key, host] : hosts_) renewed = Renew(*host) || renewed;
  return renewed;
}

base::Pacing::Clock::time_point Loop::AllPausedUntil() const {
  base::Pacing::Clock::time_point until{};
  const base::Pacing::Clock::time_point now = pacing_->Now();
  for (const auto& [key, host] : hosts_) {
    if (!host->open) continue;
    if (host->paused_until <= now) return {};
    if (until == base::Pacing::Clock::time_point{} || host->paused_until < until) {
      until = host->paused_until;
    }
  }
  return until;
}

void Loop::Run(const std::atomic<bool>& stop, const HandleEntry& handle, const LearnEntry& learn) {
  handle_ = &handle;
  learn_ = &learn;
  stop_ = &stop;
  pace_ = source_->WaitPace();
  keep_alive_.IfDue();
  // The cadence of looks at a quiet source: fixed, so that a notice between
  // two looks never puts the next one off.
  base::Pacing::Clock::time_point next_look = pacing_->Now() + kQuietPause;
  int follow_ups = 0;
  bool more = true;
  while (!stop.load(std::memory_order_acquire)) {
    keep_alive_.IfDue();
    journal::Reader* first = hosts_.empty() ? nullptr : hosts_.begin()->second->follower->reader();
    // Kept from pass to pass for its room: a collector's many notices cost
    // no allocation.
    Source::Changes& changes = changes_;
    changes.written.clear();
    changes.hosts = changes.told = false;
    if (const auto paused_until = AllPausedUntil();
        !more && paused_until != base::Pacing::Clock::time_point{}) {
      // Every host waits out an error: the source's notice would only end
      // the pause early, again and again.
      pacing_->Pause(std::chrono::ceil<std::chrono::milliseconds>(paused_until - pacing_->Now()));
    } else if (more) {
      source_->Wait(std::chrono::milliseconds(0), first, &changes);
    } else {
      const base::Pacing::Clock::time_point now = pacing_->Now();
      const base::Pacing::Clock::time_point until =
          follow_ups > 0 ? std::min(next_look, now + pace_.follow_up) : next_look;
      source_->Wait(std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                             std::chrono::milliseconds(0)),
                    first, &changes);
      if (changes.told && pace_.settle.count() > 0 && !stop.load(std::memory_order_acquire)) {
        pacing_->Pause(pace_.settle);
        source_->Wait(std::chrono::milliseconds(0), first, &changes);
      }
    }
    if (stop.load(std::memory_order_acquire)) break;
    for (const std::string_view key : changes.written) {
      const auto host = hosts_.find(key);
      if (host == hosts_.end()) continue;
      MarkBusy(*host->second);
      host->second->noticed = host->second->noticed || changes.told;
      host->second->told_since_sweep = host->second->told_since_sweep || changes.told;
    }
    if (changes.hosts) Rescan();
    handed_ = 0;
    more = ReadBusy();
    if (pacing_->Now() - swept_at_ >= kSweepInterval) {
      swept_at_ = pacing_->Now();
      more = Sweep() || more;
    }
    if (const auto now = pacing_->Now(); next_look <= now) {
      next_look += ((now - next_look) / kQuietPause + 1) * kQuietPause;
    }
    follow_ups = handed_ > 0 || changes.told ? pace_.follow_ups : std::max(follow_ups - 1, 0);
  }
  // What is already stored when the stop comes is still handed on, so that a
  // login just before it is not lost; the limit keeps a flood from holding
  // the stop up.
  const base::Pacing::Clock::time_point stopped_at = pacing_->Now();
  const base::Pacing::Clock::time_point read_until = stopped_at + kStopReadLimit;
  for (more = true; more && pacing_->Now() < read_until;) {
    more = false;
    for (auto& [key, host] : hosts_) {
      if (host->open) more = Drain(*host, kHostBatch, read_until) || more;
    }
  }
  for (auto& [key, host] : hosts_) {
    SayPast(*host);
    host->progress->Finish(stopped_at + kStopKeepLimit);
  }
  // The loop closes the journals itself: only it knows when it has stopped
  // using them, and a stop must not wait for that.
  busy_.clear();
  hosts_.clear();
  handle_ = nullptr;
  learn_ = nullptr;
  stop_ = nullptr;
}

}  // namespace tarnwick::monitor
