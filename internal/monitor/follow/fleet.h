#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/base/pacing.h"
#include "internal/base/service_notify.h"
#include "internal/base/status.h"
#include "internal/journal/host_files.h"
#include "internal/journal/reader.h"
#include "internal/monitor/follow/follower.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::monitor {

class Progress;
class Reporter;

// Entries a host's follower hands on in a row before the other hosts have
// their turn, so that one host's backlog does not hold up the rest.
inline constexpr int kHostBatch = 256;
// How often every host's files are read whether or not they were seen to
// change, in case a change went unseen.
inline constexpr std::chrono::seconds kHostSweepInterval{1};
// How many of a host's latest logins are remembered to tell a re-sent one.
inline constexpr size_t kRecentPerHost = 64;

// Follows a collector's directory of many hosts' journal files, each host on
// its own: a follower per host reads that host's files alone, in the order
// they were written, and keeps its own place. One place for the whole
// directory cannot do that: libsystemd merges the files by time, so an
// entry that sorts before the place (a host whose clock is behind, an upload
// that came late) would be passed over for good.
//
// A host whose files are there at the open and that has no saved place is
// followed from its newest entry on, as the local journal is, unless the
// store kept hosts before (then it came while the daemon was down, and all
// it has is new); a host whose first file appears later is read from its
// first entry. An entry that an uploader sends again (the same boot, times
// and fields as one of the host's latest logins) is passed over. A file that
// cannot be read is said once and left out; the host's other files are read.
// One thread uses a fleet; the stop flag may be set from any.
class Fleet {
 public:
  // Opens a reader of the journal files `paths`.
  using OpenFiles = std::function<base::Status(const std::vector<std::string>& paths,
                                               std::unique_ptr<journal::Reader>* out)>;
  // A host's progress over its store (null: none is kept).
  using MakeProgress = std::function<std::unique_ptr<Progress>(PositionStore* store)>;
  // Hands one entry of the host named `host` on.
  using HandleEntry =
      std::function<Handled(const journal::Entry& entry, bool stored, const std::string& host)>;

  // Everything must outlive the fleet but `notifier` and `stores`, which may
  // be null (no service manager; no places kept across runs).
  Fleet(std::unique_ptr<journal::HostDirectory> directory, OpenFiles open_files,
        std::vector<journal::MatchBranch> matches, base::Pacing* pacing, Reporter* reporter,
        MakeProgress make_progress, HostStores* stores, const base::ServiceNotifier* notifier);
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;
  ~Fleet();

  // Opens every host's files that are there now; `now_usec` (real time) is
  // the start. A host that cannot be opened is said and tried again when its
  // files change. Never fails.
  void Open(uint64_t now_usec);

  // Hands each host's new entries on until `stop` is set; then reads on, for
  // at most kStopReadLimit, until nothing new is there, and keeps every
  // host's place.
  void Run(const std::atomic<bool>& stop, const HandleEntry& handle);

 private:
  struct Host;

  // Takes in the directory's files as they are now: new hosts are opened,
  // hosts whose files changed read to their end and opened anew.
  void Rescan();
  // `from_head`: without a saved place, every entry it has is new.
  // `skipped`: files of its said to be unreadable before.
  void AddHost(const std::string& key, journal::HostFiles files, bool from_head,
               std::set<std::string> skipped);
  base::Status OpenFilesOf(Host& host, std::unique_ptr<journal::Reader>* out);
  // Hands on up to `most` entries of `host`; true when there may be more.
  bool Drain(Host& host, int most);

  const std::unique_ptr<journal::HostDirectory> directory_;
  const OpenFiles open_files_;
  const std::vector<journal::MatchBranch> matches_;
  base::Pacing* const pacing_;
  Reporter* const reporter_;
  const MakeProgress make_progress_;
  HostStores* const stores_;

  std::map<std::string, std::unique_ptr<Host>> hosts_;  // by key
  std::map<std::string, Host*> by_path_;                // every file followed
  const HandleEntry* handle_ = nullptr;                 // during Run
  uint64_t opened_usec_ = 0;
  bool truncation_said_ = false;  // shared by every host's follower
  bool store_failure_said_ = false;
  base::KeepAliveTimer keep_alive_;
};

}  // namespace tarnwick::monitor
