/*
 * Remembers which user and network pairs have logged in, as a list ordered by last sight with a
 * hash index over it, and mirrors that list as text in the store. A new pair goes from Check to
 * Raised, waits in waiting_ while its alert is unwritten, then passes through ToKeep into
 * to_append_ and reaches the store by Append or Save. Load comes before the rest, Raised follows
 * the Check that found the pair new, and repeated calls of Keep push out what has become due.
 */
#include "internal/monitor/rules/seen_sources.h"

#include <limits>
#include <utility>

#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {
namespace {

// A new pair between Check and Raised: never counts as written.
constexpr uint64_t kNotRaisedYet = std::numeric_limits<uint64_t>::max();
// After a failed save of new pairs, how long until the next try.
constexpr std::chrono::minutes kRetryInterval{1};

}  // namespace

SeenSources::SeenSources(SeenStore* store, base::Pacing* pacing, Reporter* reporter, size_t bound)
    : store_(store), pacing_(pacing), reporter_(reporter), bound_(bound) {}

// The view points into key_ and holds only until the next call, so whoever stores the key must
// copy it first.
std::string_view SeenSources::Key(std::string_view user, std::string_view network) {
  key_.assign(user);
  key_ += ' ';
  key_ += network;
  return key_;
}

bool SeenSources::Load() {
  std::string text;
  bool missing = false;
  base::Status s = store_->LoadSeen(&text, &missing);
  if (s.ok() && missing) return false;
  if (s.ok() && text.size() > kLargestSeenFile) {
    s = base::Status::Error("larger than " + std::to_string(kLargestSeenFile) + " bytes");
  }
  size_t lines = 0;
  size_t dropped = 0;
  size_t first_dropped = 0;
  for (std::string_view rest = s.ok() ? text : std::string_view(); !rest.empty();) {
    ++lines;
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t space = line.find(' ');
    // A line without its line feed was cut short (a kill or a crash while it
    // was added). A user name holds no space, nor does a network, and no
    // NUL comes in sshd's messages: a NUL is damage (blocks a crash left
    // zeroed).
    if (end == std::string_view::npos || space == 0 || space == std::string_view::npos ||
        space + 1 == line.size() || line.find(' ', space + 1) != std::string_view::npos ||
        line.find('\0') != std::string_view::npos) {
      if (dropped++ == 0) first_dropped = lines;
      continue;
    }
    // Touch leaves the pair at the back whether it was new or not, so back() is this line's pair.
    // A pair on two lines takes the place of the later one.
    Touch(line);
    order_.back().alert = 0;  // kept already
  }
  // With 1 bad line of 3 the other two are used; with 3 of 3 the file counts as unreadable. An
  // empty file has no dropped lines and loads as zero pairs.
  if (s.ok() && dropped > 0 && dropped == lines) s = base::Status::Error("not a pair at line 1");
  // A pair's second line in the file makes Touch set this, though no login has changed the order
  // yet.
  order_changed_ = false;
  if (!s.ok()) {
    index_.clear();
    order_.clear();
    reporter_->Failed(Failure::kLoadSeen, s.message());
    return false;
  }
  if (dropped > 0) {
    reporter_->SeenLinesDropped(dropped, first_dropped, order_.size());
    rewrite_ = true;
  }
  saved_at_ = pacing_->Now();
  return true;
}

bool SeenSources::Touch(std::string_view key) {
  if (const auto found = index_.find(key); found != index_.end()) {
    // Splicing relinks the node without copying it, so the iterator in index_ and the view of its
    // key stay valid.
    order_.splice(order_.end(), order_, found->second);
    order_changed_ = true;
    return false;
  }
  order_.push_back({std::string(key), kNotRaisedYet});
  // The index must view the node's own string: `key` may point into key_ or into Load's text,
  // which do not last.
  index_.emplace(order_.back().key, std::prev(order_.end()));
  if (order_.size() > bound_) {
    // The index entry goes first, as its key is a view of the string that pop_front destroys.
    index_.erase(order_.front().key);
    order_.pop_front();
  }
  return true;
}

bool SeenSources::Check(std::string_view user, std::string_view network) {
  return Touch(Key(user, network));
}

void SeenSources::Raised(std::string_view user, std::string_view network, uint64_t alert) {
  const std::string_view key = Key(user, network);
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  found->second->alert = alert;
  if (alert == 0) {
    ToKeep(std::string(key));
  } else {
    waiting_.emplace_back(alert, std::string(key));
  }
}

void SeenSources::Learn(std::string_view user, std::string_view network) {
  if (Check(user, network)) Raised(user, network, 0);
}

void SeenSources::ToKeep(std::string key) {
  // More new pairs than are kept at all (a first start's learning): the
  // whole text is written instead of their lines.
  if (rewrite_ || to_append_.size() >= bound_) {
    to_append_.clear();
    rewrite_ = true;
    return;
  }
  to_append_.push_back(std::move(key));
}

void SeenSources::TakeWritten(uint64_t alerts_written) {
  // Queue numbers rise from front to back, so the first one not yet written ends the loop.
  while (!waiting_.empty() && waiting_.front().first <= alerts_written) {
    const auto found = index_.find(waiting_.front().second);
    // A pair raised with alert 5, pushed out by the bound and new again with alert 9 has two
    // entries here. The one for 5 no longer matches and is discarded; the pair waits for 9.
    if (found != index_.end() && found->second->alert == waiting_.front().first) {
      found->second->alert = 0;
      ToKeep(std::move(waiting_.front().second));
    }
    waiting_.pop_front();
  }
}

void SeenSources::Keep(uint64_t alerts_written, bool finishing) {
  TakeWritten(alerts_written);
  if (to_append_.empty() && !order_changed_ && !rewrite_) return;
  const auto since = pacing_->Now() - saved_at_;
  // Save sets saved_at_ even when it fails, so the wait counts from the last try. At the stop no
  // later try would come, so it goes ahead.
  if (failure_said_ && since < kRetryInterval && !finishing) return;
  // With only the order changed, 4 minutes after the last save nothing is written; from 10 minutes
  // on, or at the stop, the text is written whole.
  const bool whole = rewrite_ || (order_changed_ && (finishing || since >= kSeenOrderSaveInterval));
  if (!whole && (to_append_.empty() || Append())) return;
  Save(alerts_written);
}

void SeenSources::SaveNow(uint64_t alerts_written) {
  TakeWritten(alerts_written);
  Save(alerts_written);
}

bool SeenSources::Append() {
  std::string lines;
  for (const std::string& key : to_append_) {
    // Gone past the bound since, or new again and not kept yet.
    const auto found = index_.find(key);
    if (found == index_.end() || found->second->alert != 0) continue;
    lines += key;
    lines += '\n';
  }
  // With 1000 bytes last written whole and 980 added since, a line of 25 makes 1005 and asks for a
  // whole save. Before the first whole save the limit is 0, so any line does.
  if (appended_length_ + lines.size() > saved_length_) return false;
  if (!lines.empty() && !store_->AppendSeen(lines).ok()) return false;
  appended_length_ += lines.size();
  to_append_.clear();
  return true;
}

void SeenSources::Save(uint64_t alerts_written) {
  std::string text;
  text.reserve(order_.size() * 26);
  for (const Pair& pair : order_) {
    // A pair left out here still waits for its alert and is added later. kNotRaisedYet is the
    // largest value, so a pair not yet raised is left out too.
    if (pair.alert != 0 && pair.alert > alerts_written) continue;
    text += pair.key;
    text += '\n';
  }
  saved_at_ = pacing_->Now();
  if (base::Status s = store_->SaveSeen(text); !s.ok()) {
    if (!failure_said_) reporter_->Failed(Failure::kSaveSeen, s.message());
    failure_said_ = true;
    // The pending keys and flags stay set, so that a later Keep still finds the work to do.
    return;
  }
  failure_said_ = false;
  to_append_.clear();
  order_changed_ = false;
  rewrite_ = false;
  saved_length_ = text.size();
  appended_length_ = 0;
}

}  // namespace tarnwick::monitor
