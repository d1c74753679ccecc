#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/pacing.h"
#include "internal/base/service_notify.h"
#include "internal/base/status.h"
#include "internal/journal/reader.h"
#include "internal/monitor/follow/follower.h"
#include "internal/monitor/follow/source.h"

namespace tarnwick::monitor {

class Progress;
class Reporter;

// The cadence of looks at a quiet source (a notice of change brings a look
// between two), and the pause of a host after a failed step.
inline constexpr std::chrono::milliseconds kQuietPause{100};
inline constexpr std::chrono::milliseconds kErrorPause{1000};
// At the stop, how long the loop may go on reading what is already there,
// and how long from the stop it waits for the alerts it queued to be written
// before it keeps each host's place.
inline constexpr std::chrono::seconds kStopReadLimit{2};
inline constexpr std::chrono::seconds kStopKeepLimit{4};
// How often every host is read whether or not it was seen to change, its
// files looked at for a change (a journal directory made anew, say), and the
// source asked for what it may not have seen.
inline constexpr std::chrono::seconds kSweepInterval{1};
// Entries a host hands on in a row before the other hosts have their turn,
// the stop flag is looked at, and the keep-alive sent when due.
inline constexpr int kHostBatch = 256;
// How far a host's clock may be behind the collector's: an entry it logged
// up to this long before it joined (by its own clock) is taken as logged
// after, and shown, so that a host whose clock is behind has no login of
// its first minutes passed over as its past.
inline constexpr std::chrono::minutes kJoinClockSlack{15};
// How many sweeps without a new entry of a host's past end that past: what
// it held is then said.
inline constexpr int kPastQuietSweeps = 2;
// How many of a host's latest logins are remembered to tell an entry stored
// again (an uploader's re-send) from a new one.
inline constexpr size_t kRecentPerHost = 64;

// Follows the hosts of a source, each on its own with a follower and a
// place of its own, on one thread: the one loop of the daemon, for the local
// journal and for a collector alike. It waits on the source while every
// host is quiet, reads each host that may have new entries in batches,
// pauses a host whose read failed, sweeps every host once a second, takes a
// host's changed files up anew after reading its old ones to their end,
// sends the service manager's keep-alive when due, and at the stop reads on
// what is already there and keeps every host's place.
//
// A host there at the start with no saved place is followed from its newest
// entry on, unless the source says it came while the daemon was down; a
// host that comes later is read from its first entry. An entry stored again
// (the same boot, times and fields as one of the host's latest logins) is
// passed over.
class Loop {
 public:
  // A host's progress over its store (null: none is kept).
  using MakeProgress = std::function<std::unique_ptr<Progress>(PositionStore* store)>;
  // Hands one entry of the host named `host` on (empty: the local journal).
  // `stored`: the login's time is the entry's own, not the reading's: it was
  // stored before this run opened the journal, or it comes from another
  // host, whose clock and upload delay are its own.
  using HandleEntry =
      std::function<Handled(const journal::Entry& entry, bool stored, const std::string& host)>;
  // Learns one entry of a host's past (what it logged before it joined):
  // nothing shown, nothing alerted; tells whether it was a login, and of root.
  struct Learned {
    bool login = false;
    bool root = false;
  };
  using LearnEntry = std::function<Learned(const journal::Entry& entry, const std::string& host)>;

  // Everything must outlive the loop but `notifier`, which may be null (no
  // service manager).
  Loop(Source* source, std::vector<journal::MatchBranch> matches, base::Pacing* pacing,
       Reporter* reporter, MakeProgress make_progress, const base::ServiceNotifier* notifier);
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop();

  // Opens every host there is now; `now_usec` (real time) is the start of
  // what counts as new. Fails with the first failure of a host the source
  // requires (Follower::Open's texts); a journal opened before it stays open
  // until the loop is destroyed. Any other host that cannot be opened is said
  // and tried again when its files change. `learned`: by host key, how far
  // the past was read before (Follower::Open's `learned`).
  using PastRead = std::map<std::string, std::optional<Position>>;
  base::Status Open(uint64_t now_usec, const PastRead& learned = {});

  // Hands each host's new entries on until `stop` is set; then reads on, for
  // at most kStopReadLimit, until nothing new is there, keeps every host's
  // place and closes its journal. A host that joined (came into a
  // collector's directory after the start, or while the daemon was down)
  // has the entries it logged before that learned, not handed on, and one
  // line tells how many logins that past held. Only after a successful Open.
  void Run(const std::atomic<bool>& stop, const HandleEntry& handle, const LearnEntry& learn);

 private:
  struct Host;

  // `from_head`: without a saved place, every entry it has is new.
  // `learned`: how far its past was read, if it was.
  base::Status AddHost(const Source::Host& found, bool from_head,
                       const std::optional<std::optional<Position>>& learned = std::nullopt);
  // Takes in the source's hosts as they are now: new hosts are opened, hosts
  // whose files changed are read to their end and opened anew.
  // True when a host was opened or opened anew.
  bool Rescan();
  // Takes `host`'s files up anew when they changed; true when it did.
  bool Renew(Host& host);
  // Once a sweep: every host is to be read, and its files looked at (all of
  // the source's hosts found anew, when the source asks for it); a host that
  // may hide an entry is stood again first. True when a host was opened anew.
  bool Sweep();
  // `host` is to be read at the next pass.
  void MarkBusy(Host& host);
  // `host` is no longer to be read: it is about to be erased.
  void Unlist(const Host& host);
  // One pass over the hosts to be read, a batch each; true when one may have
  // more.
  bool ReadBusy();
  // Hands on what `host`'s open files still hold, until the stop.
  void ReadToEnd(Host& host);
  // Says what `host`'s past held, when it held logins not said yet.
  void SayPast(Host& host);
  // Hands on up to `most` entries of `host`, none from `until` on; true when
  // there may be more.
  bool Drain(Host& host, int most,
             base::Pacing::Clock::time_point until = base::Pacing::Clock::time_point::max());
  // The earliest time a paused host may be read again, when no host can be
  // read before it; the epoch when one can.
  base::Pacing::Clock::time_point AllPausedUntil() const;

  Source* const source_;
  const std::vector<journal::MatchBranch> matches_;
  base::Pacing* const pacing_;
  Reporter* const reporter_;
  const MakeProgress make_progress_;

  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };
  // By key, hashed: each notice of a write is a lookup.
  std::unordered_map<std::string, std::unique_ptr<Host>, KeyHash, std::equal_to<>> hosts_;
  // The hosts to read, in turn; a host leaves it before it is erased.
  std::vector<Host*> busy_;
  std::vector<Host*> reading_;               // busy_ as a pass took it, kept for its room
  Source::Pace pace_;                        // during Run
  Source::Changes changes_;                  // of the pass, kept for its room
  int handed_ = 0;                           // entries handed on in this pass
  const HandleEntry* handle_ = nullptr;      // during Run
  const LearnEntry* learn_ = nullptr;        // during Run
  const std::atomic<bool>* stop_ = nullptr;  // during Run
  uint64_t opened_usec_ = 0;
  base::Pacing::Clock::time_point swept_at_{};
  bool truncation_said_ = false;  // shared by every host's follower
  base::KeepAliveTimer keep_alive_;
};

}  // namespace tarnwick::monitor
