#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/pacing.h"
#include "internal/base/status.h"
#include "internal/monitor/state/seen_store.h"

namespace tarnwick::monitor {

class Reporter;

// How many (user, source network) pairs are kept: past it, the least
// recently seen goes. A pair is a line "<user> <network>\n", some 25 bytes
// (at most about 80, with a 32-byte user name and an IPv6 network), so the
// pairs take some 2 to 2.5 MB of file when full, 8 MB at the very most, and
// some 16 MiB of memory (bench/known_cost.py).
inline constexpr size_t kSeenBound = 100'000;
// When only the order of the pairs has changed (a pair seen again), how
// often it is saved at most: a kill loses at most this much of the order,
// never a pair.
inline constexpr std::chrono::minutes kSeenOrderSaveInterval{10};

// The (user, source network) pairs of the logins seen, as a list from the
// least recently seen to the most, bounded by `bound`. A pair seen for the
// first time that raised an alert is saved only once that alert is written
// (the alert handler's Done), so that a kill before it leaves the pair
// unseen and the next run, which reads that login again, alerts again: a
// first-seen alert may come twice, never not at all. One thread uses it.
//
// The saved text is one line a pair, the least recently seen first; a pair
// on a later line than its own earlier one was seen again since. A new pair
// is added as a line at the end; the text is written whole when its order
// is saved, and once the lines added to it reach the length it had when it
// was last written whole, so that a save costs about a line, and the text
// never grows past twice what its pairs take. The first save of a run is
// whole: a line that a kill or a crash cut short is never added to.
class SeenSources {
 public:
  // How many alerts the alert handler has written, in queue order.
  using AlertsWritten = std::function<uint64_t()>;

  // `store`, `pacing` and `reporter` must outlive it.
  SeenSources(SeenStore* store, base::Pacing* pacing, Reporter* reporter,
              size_t bound = kSeenBound);
  SeenSources(const SeenSources&) = delete;
  SeenSources& operator=(const SeenSources&) = delete;

  // Reads what the store holds. Returns whether pairs were ever saved; a
  // file that cannot be read or holds no line in the form above is said
  // ("读取已见来源失败, 从日志重新学习: ...") and counts as none. Lines not in
  // that form (cut short, damaged) are left out and said, with how many
  // pairs are kept; the next save writes the file whole without them.
  bool Load();

  // Whether `user` has logged in from `network` before; if not, the pair
  // is seen from now on. Either way it becomes the most recently seen.
  bool Check(std::string_view user, std::string_view network);
  // The pair that Check found new was handled: `alert` is the queue number
  // of the alert that tells of it, 0 for none; it is kept once that is
  // written.
  void Raised(std::string_view user, std::string_view network, uint64_t alert);

  // A pair read from the journal's past at a first start: seen, with no alert.
  void Learn(std::string_view user, std::string_view network);
  // Saves every pair whose alert is written, now, due or not.
  void SaveNow(uint64_t alerts_written);

  // Saves what is safe to keep when due: a new pair whose alert is written,
  // at once, or, once an interval, the order; `finishing`: at the stop, the
  // order too. A failed save is said once ("保存已见来源失败: ..."), until
  // one works.
  void Keep(uint64_t alerts_written, bool finishing);

  size_t size() const { return order_.size(); }

 private:
  struct Pair {
    std::string key;     // "<user> <network>"
    uint64_t alert = 0;  // the alert not yet written that tells of it; 0: none
  };
  using Order = std::list<Pair>;

  // "<user> <network>" in key_, whose storage is kept from call to call.
  std::string_view Key(std::string_view user, std::string_view network);
  // Moves or adds `key` to the most recent end; true when it was new.
  bool Touch(std::string_view key);
  // `key` is a new pair to keep.
  void ToKeep(std::string key);
  // The pairs whose alerts are written become new pairs to keep.
  void TakeWritten(uint64_t alerts_written);
  // Adds the new pairs to keep at the end of the saved text; false when the
  // text must be written whole instead.
  bool Append();
  // Writes the text whole.
  void Save(uint64_t alerts_written);

  SeenStore* const store_;
  base::Pacing* const pacing_;
  Reporter* const reporter_;
  const size_t bound_;

  Order order_;                                                  // least recently seen first
  std::unordered_map<std::string_view, Order::iterator> index_;  // views of order_'s keys
  std::deque<std::pair<uint64_t, std::string>> waiting_;         // alert, key; in queue order
  std::string key_;                                              // Key's
  std::vector<std::string> to_append_;  // keys of new pairs that may be kept, not saved yet
  bool order_changed_ = false;          // since the last whole save
  bool rewrite_ = false;                // the next save is whole (lines Load left out, ...)
  bool failure_said_ = false;
  size_t saved_length_ = 0;     // of the last whole save of this run; none yet: 0
  size_t appended_length_ = 0;  // added to it since
  base::Pacing::Clock::time_point saved_at_{};
};

}  // namespace tarnwick::monitor
