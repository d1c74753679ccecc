#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/base/status.h"
#include "internal/journal/reader.h"

namespace tarnwick::monitor {

class Progress;
class Reporter;
using journal::Position;

// What handing on one entry gave.
struct Handled {
  bool reported = false;  // it was shown, logged or alerted
  uint64_t alert = 0;     // the queue number of the alert it queued; 0: none
};

// Follows one host's journal: opens it narrowed to `matches`, reads it
// forward, and hands each new entry on, once, in journal order. Reads that
// fail are reported; when the host's files change, the journal is opened
// anew and followed on right after the last entry handled. With a position
// store (in `progress`), a new run goes on right after the entry that the
// last run kept. The loop drives it, one pass at a time, on one thread.
class Follower {
 public:
  // Opens the journal; a success sets the reader.
  using OpenJournal = std::function<base::Status(std::unique_ptr<journal::Reader>*)>;
  // Hands one entry on; the entry counts as handled once this returns.
  // `stored` tells that the entry was stored before this run opened the
  // journal (a run resumed from a saved position).
  using HandleEntry = std::function<Handled(const journal::Entry& entry, bool stored)>;

  // Everything must outlive the follower.
  Follower(OpenJournal open_journal, std::vector<journal::MatchBranch> matches, Reporter* reporter,
           Progress* progress);
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Opens the journal through `open_journal` and narrows it to `matches`;
  // fails as Open does. On a failed match `*out` keeps the opened journal.
  static base::Status OpenNarrowed(const OpenJournal& open_journal,
                                   const std::vector<journal::MatchBranch>& matches,
                                   std::unique_ptr<journal::Reader>* out);

  // Opens and narrows the journal and stands at its tail, so that the first
  // entry handed on is the first stored after this call; `now_usec` (real
  // time) is the start of what counts as new. With a saved position, stands
  // right after its entry instead (StandPast); when that entry is gone,
  // reports that logins may be missing. Fails with the first step that
  // failed ("打开日志失败: ...", "添加日志过滤器<match>失败: ...",
  // "添加日志过滤器分支失败: ...", "跳转到日志末尾失败: ..."); a journal opened
  // before the failure stays open until the follower is destroyed.
  // `from_head`: without a saved position, every entry there is is new (a
  // host whose journal files appeared after the start), so the reader stands
  // at the head instead. `learned`: without a saved position, the past was
  // read before the open up to this entry (nothing: it held none), so the
  // reader stands right past it (at `now_usec` when none), and nothing
  // stored meanwhile is passed over. When the journal holds no entry that
  // the follower reads yet, the place kept is the newest entry of any kind
  // (a place only), so that a next run goes on from its time.
  base::Status Open(uint64_t now_usec, bool from_head = false,
                    const std::optional<std::optional<Position>>& learned = std::nullopt);

  // What one pass found.
  enum class Pass { kEntry, kNothing, kFailed };
  // One pass: hands on the next entry, if there is one. Only after a
  // successful Open.
  Pass Step(const HandleEntry& handle);

  // Whether Open stood right after a saved position.
  bool resumed() const { return resumed_; }

  // The open journal, for a source that waits on its notice of change.
  journal::Reader* reader() const { return journal_.get(); }

  // Closes the journal; the follower is done.
  void Close() { journal_.reset(); }

  // Replaces the journal with one opened anew, standing right after the
  // entry handled last (a new set of files, say); on failure reports it and
  // keeps the old journal.
  bool Reopen();

  // Has the next step first stand the journal again right past the entry
  // handled last, so that libsystemd looks at each of its files afresh
  // rather than at the entry counts it noted at its last look (one that
  // landed inside a writer's append may hide an entry until the next one).
  // A failure to stand is that step's, and the step after it tries again.
  void StandAgain() { stand_again_ = true; }

  // The truncated-file line is said once for all who share `*said` (a
  // fleet's followers, whose readers all see the process's one count).
  void ShareTruncationNotice(bool* said) { truncation_said_ = said; }

 private:
  using Journal = std::unique_ptr<journal::Reader>;

  // How StandPast found the entry it was given.
  enum class Found {
    kThere,      // still in the journal: the reader stands right after it
    kGone,       // gone: the reader stands before the first entry stored after its time
    kGoneAhead,  // gone, and its time lies ahead of every entry and of the
                 // start: the reader stands at the tail
  };
  // Opens the journal into `*out` and narrows it; the first open and every
  // reopen take this one way. On a failed match `*out` keeps the opened journal.
  base::Status OpenNarrowed(Journal* out);
  // Stands `reader` right after the entry at `place`: the one way for a
  // resumed start and every reopen. Sets `*pending` when the positioning has
  // read the next entry into entry_, to be handed on before any other.
  base::Status StandPast(journal::Reader& reader, const Position& place, Found* found,
                         bool* pending);
  // Stands `reader` right after the entry handled last, or where new
  // entries begin when none was handled; `*pending` as StandPast sets it.
  base::Status StandAfterHandled(journal::Reader& reader, bool* pending);
  // The newest entry of any kind, as a place only, through a journal opened
  // anew without matches; nothing when there is none or it cannot be had.
  std::optional<Position> NewestOfAnyKind();
  // Hands entry_ on and marks it handled.
  void Hand(const HandleEntry& handle);

  const OpenJournal open_journal_;
  const std::vector<journal::MatchBranch> matches_;
  Reporter* const reporter_;
  Progress* const progress_;

  Journal journal_;
  journal::Entry entry_;        // the entry last read; reused for every read
  bool pending_ = false;        // entry_ is read and not handed on yet
  uint64_t opened_usec_ = 0;    // real time of the first open
  uint64_t new_from_usec_ = 0;  // entries stored from then on are new
  bool resumed_ = false;        // Open stood after a saved position
  bool stand_again_ = false;    // the next step stands the journal again first
  bool own_truncation_said_ = false;
  bool* truncation_said_ = &own_truncation_said_;  // a truncated journal file has been reported
};

}  // namespace tarnwick::monitor
