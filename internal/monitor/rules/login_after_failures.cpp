#include "internal/monitor/rules/login_after_failures.h"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "internal/monitor/output/report.h"
#include "internal/monitor/state/safe_file.h"

namespace tarnwick::monitor {
namespace {

// Far more than the few lines the file has.
constexpr size_t kLargestFile = size_t{64} * 1024;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
    size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string_view::npos) end = line.size();
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// `text` as a whole decimal number; nothing when it is none (or too large).
std::optional<int64_t> Number(std::string_view text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Sets what `words` say in `*settings`, or tells why they say nothing. A
// wrong value is told by its length, never its bytes, as the known sources
// do: the line may be from a file that is no settings file.
bool ParseLine(const std::vector<std::string_view>& words, FailureRuleSettings* settings,
               std::string* what) {
  const auto bytes = [](std::string_view word) { return std::to_string(word.size()) + " bytes"; };
  if (words.size() != 2) {
    *what = "expected SETTING VALUE, found " + std::to_string(words.size()) + " words";
    return false;
  }
  if (words[0] == "failures") {
    if (words[1] == "off") {
      settings->failures = 0;
      return true;
    }
    const std::optional<int64_t> n = Number(words[1]);
    if (!n || *n < 1 || *n > kMostFailures) {
      *what = "failures: not a number from 1 to " + std::to_string(kMostFailures) +
              ", nor off: " + bytes(words[1]);
      return false;
    }
    settings->failures = static_cast<int>(*n);
    return true;
  }
  if (words[0] == "window") {
    const std::string_view value = words[1];
    int64_t unit = 0;
    switch (value.empty() ? '\0' : value.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      default:
        break;
    }
    const std::optional<int64_t> n =
        unit == 0 ? std::nullopt : Number(value.substr(0, value.size() - 1));
    if (!n || *n < 1 || *n > kLongestWindow.count() / unit) {
      *what = "window: not a time from 1s to 24h (a number and s, m or h): " + bytes(value);
      return false;
    }
    settings->window = std::chrono::seconds(*n * unit);
    return true;
  }
  *what = "not a setting (failures, window): " + bytes(words[0]);
  return false;
}

// The /24 or /64 of `address`, as bytes.
std::array<uint8_t, 16> PlaceOf(const Address& address) {
  std::array<uint8_t, 16> place = address.bytes;
  const size_t from = address.v4 ? 15 : 8;
  std::fill(place.begin() + static_cast<ptrdiff_t>(from), place.end(), 0);
  return place;
}

int64_t UsecOf(const base::TimePoint& t) { return t.unix_seconds * 1'000'000 + t.nanos / 1000; }

uint64_t Mix(uint64_t a, uint64_t b) {
  return (a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2)));
}

}  // namespace

std::string FailureRuleSettings::Text() const {
  if (off()) return "已关闭";
  const int64_t s = window.count();
  const std::string span = s % 3600 == 0 ? std::to_string(s / 3600) + "h"
                           : s % 60 == 0 ? std::to_string(s / 60) + "m"
                                         : std::to_string(s) + "s";
  return span + "内" + std::to_string(failures) + "次失败";
}

FailureRuleSettings ParseFailureRule(std::string_view text, std::vector<RuleProblem>* problems) {
  FailureRuleSettings settings;
  int number = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    line = line.substr(0, line.find('#'));
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) continue;
    std::string what;
    if (!ParseLine(words, &settings, &what)) problems->push_back({number, std::move(what)});
  }
  return settings;
}

FailureRuleFile ReadFailureRuleFile(const std::string& path) {
  FailureRuleFile file;
  std::string text;
  // Never through a link, as the known sources: the lines of a file
  // elsewhere never reach a warning.
  file.read = ReadRegularFile(AT_FDCWD, path.c_str(), path, /*follow=*/false, kLargestFile, &text,
                              &file.missing);
  if (file.read.ok() && text.size() > kLargestFile) {
    file.read =
        base::Status::Error("larger than " + std::to_string(kLargestFile) + " bytes: " + path);
  }
  if (!file.read.ok()) return file;
  file.settings = ParseFailureRule(text, &file.problems);
  return file;
}

FailureRuleSettings LoadFailureRule(const std::string& path, Reporter& reporter) {
  const FailureRuleFile file = ReadFailureRuleFile(path);
  if (!file.read.ok()) reporter.Failed(Failure::kReadFailureRule, file.read.message());
  for (const RuleProblem& problem : file.problems) {
    reporter.BadFailureRuleLine(path + ":" + std::to_string(problem.line), problem.what);
  }
  reporter.FailureRuleRead(path, file.settings.Text());
  return file.settings;
}

void ReloadFailureRule(const std::string& path, FailureRuleSlot* slot, Reporter& reporter) {
  const FailureRuleFile file = ReadFailureRuleFile(path);
  if (file.faulty()) {
    const std::string cause = file.read.ok() ? path + ":" + std::to_string(file.problems[0].line) +
                                                   ": " + file.problems[0].what
                                             : file.read.message();
    reporter.FailureRuleKept(slot->Get().Text(), cause, file.problems.size());
    return;
  }
  slot->Set(file.settings);
  reporter.FailureRuleRead(path, file.settings.Text());
}

size_t FailureRuns::KeyHash::operator()(const Key& key) const {
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return std::hash<uint64_t>()(high * 0x9e3779b97f4a7c15ULL ^ low);
}

bool FailureRuns::Newer(const SSHFailure& failure) {
  if (failure.Boot.empty()) return true;
  const std::hash<std::string_view> hash;
  const uint64_t boot = Mix(hash(failure.SendingHost), hash(failure.Boot));
  const auto it = boots_.find(boot);
  if (it != boots_.end()) {
    if (failure.MonotonicUsec <= it->second) return false;
    it->second = failure.MonotonicUsec;
    return true;
  }
  if (boots_.size() >= kHosts) boots_.erase(boots_.begin());
  boots_.emplace(boot, failure.MonotonicUsec);
  return true;
}

bool FailureRuns::NewAttempt(const SSHFailure& failure, int64_t usec, int64_t window_usec) {
  const std::hash<std::string_view> hash;
  const uint64_t key =
      Mix(Mix(hash(failure.SendingHost), hash(failure.PID)), hash(failure.SourceIP));
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    if (connections_.size() >= kConnections) {
      connections_.erase(connection_order_.front());
      connection_order_.pop_front();
    }
    it = connections_.emplace(key, Connection{}).first;
    it->second.recent = connection_order_.insert(connection_order_.end(), key);
  } else {
    connection_order_.splice(connection_order_.end(), connection_order_, it->second.recent);
  }
  Connection& connection = it->second;
  // A connection quiet for the window is over (its PID may be another's now).
  if (usec - connection.last_usec > window_usec) {
    connection.forms = {};
    connection.added = 0;
  }
  connection.last_usec = usec;
  uint16_t& form = connection.forms[static_cast<size_t>(failure.Form)];
  if (form < UINT16_MAX) ++form;
  if (form <= connection.added) return false;
  connection.added = form;
  return true;
}

uint32_t FailureRuns::HostIndex(std::string_view host) {
  if (host.empty()) return 0;
  const auto it = std::find(hosts_.begin(), hosts_.end(), host);
  if (it != hosts_.end()) return static_cast<uint32_t>(it - hosts_.begin()) + 1;
  if (hosts_.size() >= kHosts) return 0;  // unnamed rather than unbounded
  hosts_.emplace_back(host);
  return static_cast<uint32_t>(hosts_.size());
}

void FailureRuns::DropOldestPlace() {
  const auto it = places_.find(place_order_.front());
  records_ -= it->second.records.size();
  places_.erase(it);
  place_order_.pop_front();
}

void FailureRuns::Add(const Key& key, const Record& record, int64_t window_usec) {
  auto it = places_.find(key);
  if (it == places_.end()) {
    if (places_.size() >= kPlaces) DropOldestPlace();
    it = places_.emplace(key, Place{}).first;
    it->second.recent = place_order_.insert(place_order_.end(), key);
  } else {
    place_order_.splice(place_order_.end(), place_order_, it->second.recent);
  }
  std::vector<Record>& records = it->second.records;
  // The window slides: what came before it is gone (only from the front, so
  // that a clock stepped back never drops a failure that is still new).
  size_t old = 0;
  while (old < records.size() && records[old].usec < record.usec - window_usec) ++old;
  // Past its bound a network's oldest eighth goes at once, so that a flood
  // from one network moves its records now and then, not at every failure;
  // it keeps kRecordsPerPlace at least, all that a run needs.
  if (records.size() - old >= kRecordsPerPlace + kRecordsPerPlace / 8) {
    old = records.size() - kRecordsPerPlace;
  }
  records.erase(records.begin(), records.begin() + static_cast<ptrdiff_t>(old));
  records_ -= old;
  records.push_back(record);
  ++records_;
  while (records_ > kRecords && place_order_.front() != key) DropOldestPlace();
}

void FailureRuns::Failed(const SSHFailure& failure, const FailureRuleSettings& settings) {
  // PAM's line tells of an attempt that the server's own line tells of too
  // ("Failed password", or PAM's error for each wrong answer), and for
  // keyboard-interactive it comes from a child of its own PID: counted, it
  // would count the attempt twice.
  if (failure.Form == FailureForm::kPamFailure) return;
  const std::optional<Address> address = ParseAddress(failure.SourceIP);
  if (!address || !Newer(failure)) return;
  const int64_t usec = UsecOf(failure.Timestamp);
  const int64_t window_usec = settings.window.count() * 1'000'000;
  if (!NewAttempt(failure, usec, window_usec)) return;
  Add(PlaceOf(*address),
      {usec, address->bytes, std::hash<std::string_view>()(failure.Username),
       HostIndex(failure.SendingHost)},
      window_usec);
}

std::optional<FailureRun> FailureRuns::Login(const Address& address, int64_t time_usec,
                                             const FailureRuleSettings& settings) {
  const auto it = places_.find(PlaceOf(address));
  if (it == places_.end()) return std::nullopt;
  const int64_t from = time_usec - settings.window.count() * 1'000'000;
  std::set<Key> addresses;
  std::set<uint64_t> users;
  std::set<uint32_t> hosts;
  FailureRun run;
  for (const Record& record : it->second.records) {
    if (record.usec < from) continue;
    if (run.failures == 0 || record.usec < run.first_usec) run.first_usec = record.usec;
    ++run.failures;
    addresses.insert(record.address);
    users.insert(record.user);
    if (record.host != 0) hosts.insert(record.host);
  }
  std::vector<Record>& records = it->second.records;
  const size_t before = records.size();
  if (run.failures < static_cast<size_t>(settings.failures)) {
    // No run: the failures of the address that got in were its own typing.
    std::erase_if(records, [&](const Record& record) { return record.address == address.bytes; });
  } else {
    records.clear();
  }
  records_ -= before - records.size();
  if (records.empty()) {
    place_order_.erase(it->second.recent);
    places_.erase(it);
  }
  if (run.failures < static_cast<size_t>(settings.failures)) return std::nullopt;
  run.addresses = addresses.size();
  run.users = users.size();
  for (const uint32_t host : hosts) run.hosts.push_back(hosts_[host - 1]);
  std::sort(run.hosts.begin(), run.hosts.end());
  return run;
}

}  // namespace tarnwick::monitor
