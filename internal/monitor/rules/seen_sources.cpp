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
  std::string_view rest = text;
  for (size_t number = 1; s.ok() && !rest.empty(); ++number) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const size_t space = line.find(' ');
    // A user name holds no space, nor does a network.
    if (end == std::string_view::npos || space == 0 || space == std::string_view::npos ||
        space + 1 == line.size() || line.find(' ', space + 1) != std::string_view::npos) {
      s = base::Status::Error("not a pair at line " + std::to_string(number));
      break;
    }
    Touch(line);
    order_.back().alert = 0;  // kept already
    rest.remove_prefix(end + 1);
  }
  order_changed_ = false;
  if (!s.ok()) {
    index_.clear();
    order_.clear();
    reporter_->Failed(Failure::kLoadSeen, s.message());
    return false;
  }
  saved_at_ = pacing_->Now();
  return true;
}

bool SeenSources::Touch(std::string_view key) {
  if (const auto found = index_.find(key); found != index_.end()) {
    order_.splice(order_.end(), order_, found->second);
    order_changed_ = true;
    return false;
  }
  order_.push_back({std::string(key), kNotRaisedYet});
  index_.emplace(order_.back().key, std::prev(order_.end()));
  if (order_.size() > bound_) {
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
    new_to_save_ = true;
  } else {
    waiting_.emplace_back(alert, std::string(key));
  }
}

void SeenSources::Learn(std::string_view user, std::string_view network) {
  if (Check(user, network)) Raised(user, network, 0);
}

void SeenSources::Keep(uint64_t alerts_written, bool finishing) {
  while (!waiting_.empty() && waiting_.front().first <= alerts_written) {
    const auto found = index_.find(waiting_.front().second);
    if (found != index_.end() && found->second->alert == waiting_.front().first) {
      found->second->alert = 0;
      new_to_save_ = true;
    }
    waiting_.pop_front();
  }
  if (!new_to_save_ && !order_changed_) return;
  const auto since = pacing_->Now() - saved_at_;
  const bool due = finishing || (new_to_save_ && (!failure_said_ || since >= kRetryInterval)) ||
                   since >= kSeenOrderSaveInterval;
  if (due) Save(alerts_written);
}

void SeenSources::SaveNow(uint64_t alerts_written) {
  Keep(alerts_written, false);
  Save(alerts_written);
}

void SeenSources::Save(uint64_t alerts_written) {
  std::string text;
  text.reserve(order_.size() * 26);
  for (const Pair& pair : order_) {
    if (pair.alert != 0 && pair.alert > alerts_written) continue;
    text += pair.key;
    text += '\n';
  }
  saved_at_ = pacing_->Now();
  if (base::Status s = store_->SaveSeen(text); !s.ok()) {
    if (!failure_said_) reporter_->Failed(Failure::kSaveSeen, s.message());
    failure_said_ = true;
    return;
  }
  failure_said_ = false;
  new_to_save_ = false;
  order_changed_ = false;
}

}  // namespace tarnwick::monitor
