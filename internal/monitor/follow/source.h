#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/status.h"
#include "internal/journal/reader.h"
#include "internal/monitor/state/position_store.h"

namespace tarnwick::monitor {

// Where the journals that the loop follows come from, host by host: the
// local journal is a source of one host, a collector's directory a source of
// as many as send to it. Each host is read on its own, in the order its
// files hold, with a place of its own. One thread uses a source.
class Source {
 public:
  // One host as the source knows it.
  struct Host {
    std::string key;   // unique and lasting: the host's place is kept under it
    std::string name;  // how the collector knows the sender; empty for the local journal
    // The local journal: a host that cannot be opened at the start fails the
    // start (there is nothing else to follow), and whose entries carry the
    // times of this machine's clock, so that, with no entry handled yet, its
    // files made anew are followed from the start's time on. Any other host
    // that cannot be opened is said and tried again when its files change,
    // and, with no entry handled yet, is opened anew from its first entry.
    bool local = false;
  };
  // What changed while the source waited.
  struct Changes {
    // Keys of hosts that may have new entries, perhaps more than once; they
    // last until the source is next asked for its hosts.
    std::vector<std::string_view> written;
    bool hosts = false;  // hosts or their files may have come, gone or changed
    bool told = false;   // the wait ended on a notice of change, not on time
  };

  // How the loop waits on the source while every host is quiet, beside its
  // fixed cadence of looks (kQuietPause), which a notice never puts off.
  struct Pace {
    // After a notice, how long the loop lets pass before it looks: what the
    // notice tells of may be still being written, and the notices that come
    // meanwhile are taken in with it.
    std::chrono::milliseconds settle{0};
    // After a notice or a pass that handed entries on, up to this many looks
    // more, this far apart, for the entries that a writer who tells of them
    // late may still be writing.
    int follow_ups = 0;
    std::chrono::milliseconds follow_up{0};
    // After a host was read to its end, how long before it is read again: a
    // host that writes all the time has its entries taken a few at a time.
    std::chrono::milliseconds rest{0};
    // A look that lands inside a writer's append can find the file's entry
    // count raised before the entry is linked where the matches find it;
    // libsystemd then takes the file for read to its end until that count
    // changes again, and so hides the entry until the host writes the next
    // one. Every append is told of after it is done, so a look after its
    // notice that stands the host again right past its last entry (every
    // file then looked at afresh) finds it; a look that finds an entry saw
    // the files afresh, and hides none. A look after a notice that finds
    // nothing has the host stood again: true: at once, and looked at once
    // more (where notices are few); false: at the next sweep (one notice a
    // write: a busy host's next write shows the entry).
    bool stand_again_at_once = false;
  };

  virtual ~Source() = default;

  // Opens what the source watches, before anything else is asked of it.
  virtual base::Status Open() = 0;

  // The hosts there are now; a host's files as found here are those its
  // next OpenReader opens.
  virtual std::vector<Host> Hosts() = 0;

  // Opens a reader of the files of host `key` as Hosts last found them.
  virtual base::Status OpenReader(const std::string& key,
                                  std::unique_ptr<journal::Reader>* out) = 0;
  // Whether the last failed OpenReader of `key` was said already, file by
  // file, so that saying the failure again would only repeat it.
  virtual bool FailureSaid(const std::string& key) = 0;

  // Whether the files of host `key` are another set than those `reader` (of
  // its last OpenReader; null when that failed) holds: a file that came, went or was replaced, or a
  // journal directory made anew. The reader is then read to its end and
  // the host opened anew.
  virtual bool FilesChanged(const std::string& key, journal::Reader* reader) = 0;

  // Looks, once a sweep, for a change that may have gone unseen; true when
  // the hosts are to be found anew (Hosts).
  virtual bool Sweep() = 0;

  // Waits until a host may have new entries or `longest` has passed (at
  // once, with what changed meanwhile, when it is 0), and adds what changed
  // to `*changes`. `reader` is the first host's open reader, or null: a
  // source of one host waits on that reader's own notice of change.
  virtual void Wait(std::chrono::milliseconds longest, journal::Reader* reader,
                    Changes* changes) = 0;

  // How the loop is to wait on it.
  virtual Pace WaitPace() const = 0;

  // Where host `key`'s place is kept across runs; null when it is not (no
  // store, or none can be had for it: then `*error` says why). The source
  // owns it.
  virtual PositionStore* StoreOf(const std::string& key, base::Status* error) = 0;

  // When host `key` joined, in real time by this machine's clock: when its
  // first file came into the directory. What it logged before is its past.
  // Nothing for the local journal, which has no past of that kind, and where
  // the file system keeps no birth time (then all it holds is new).
  virtual std::optional<uint64_t> JoinedAt(const std::string& key) = 0;

  // The loop has read host `key` to its end and closed it: its files are
  // all gone. What the source keeps of it goes.
  virtual void Closed(const std::string& key) = 0;

  // Whether a host there at the start that has no place of its own came
  // while the daemon was down (its places were kept here before), so that
  // all it holds is new; else it is followed from its newest entry on.
  virtual bool NewInWholeAtStart() = 0;
};

}  // namespace tarnwick::monitor
