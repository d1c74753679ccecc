#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/status.h"
#include "internal/monitor/event/types.h"
#include "internal/monitor/rules/known_sources.h"

namespace tarnwick::monitor {

// When a login after failures alerts: at least `failures` failed attempts
// from the login's network in the `window` before it. Five in ten minutes
// by default: a person who mistypes fails once or twice, then gets in; a
// guesser needs many tries, and sshd's own MaxAuthTries (6) lets one
// connection try at most that often, so five is about one connection's
// worth; ten minutes keeps a slow guess of one try a minute in view.
struct FailureRuleSettings {
  int failures = 5;  // 0: the rule is off
  std::chrono::seconds window{600};

  bool off() const { return failures == 0; }
  // How a line tells them: "10m内5次失败", "已关闭".
  std::string Text() const;
  bool operator==(const FailureRuleSettings&) const = default;
};

// The limits of the settings' file.
inline constexpr int kMostFailures = 1000;
inline constexpr std::chrono::seconds kLongestWindow = std::chrono::hours(24);

// The operator's settings file as one reading found it: lines `failures N`
// (1..1000, or `off`) and `window T` (a number with s, m or h: 1s..24h), `#`
// comments, empty lines; what a line does not set keeps its default. Read
// as the known sources are: a regular file, never through a link, at most
// 64 KiB.
struct FailureRuleFile {
  base::Status read = base::Status::OK();  // not OK: unreadable; the defaults
  bool missing = false;                    // no file: the defaults, nothing wrong
  FailureRuleSettings settings;            // the good lines over the defaults
  std::vector<RuleProblem> problems;       // the lines that set nothing

  bool faulty() const { return !read.ok() || !problems.empty(); }
};
FailureRuleFile ReadFailureRuleFile(const std::string& path);
// The settings that `text` gives over the defaults; bad lines to `*problems`.
FailureRuleSettings ParseFailureRule(std::string_view text, std::vector<RuleProblem>* problems);

class FailureRuleSlot;

// Reads the settings from `path` at the start, and says what it found
// through `reporter`: a warning for a file that cannot be read (then the
// defaults) and for each line that sets nothing (the others apply), then
// one line of the settings in effect.
FailureRuleSettings LoadFailureRule(const std::string& path, Reporter& reporter);

// The settings in effect: the follower reads them for each failure and
// login, while a reload may replace them from another thread.
class FailureRuleSlot {
 public:
  FailureRuleSlot() : current_(std::make_shared<const FailureRuleSettings>()) {}
  FailureRuleSettings Get() const { return *current_.load(); }
  void Set(const FailureRuleSettings& settings) {
    current_.store(std::make_shared<const FailureRuleSettings>(settings));
  }

 private:
  std::atomic<std::shared_ptr<const FailureRuleSettings>> current_;
};

// A reload (SIGHUP): the file's settings take the place of those in
// `*slot`, from the next failure and login on, said in one line; a file in
// error (a line that sets nothing, or a file that cannot be read) keeps
// those in effect, said in one line, so that a typo never half-applies an
// edit. No file: the defaults.
void ReloadFailureRule(const std::string& path, FailureRuleSlot* slot, Reporter& reporter);

// What a run of failures before a login held, for the login's records.
struct FailureRun {
  size_t failures = 0;
  size_t addresses = 0;  // distinct addresses that failed
  size_t users = 0;      // distinct user names tried
  int64_t first_usec = 0;
  std::vector<std::string> hosts;  // the sending hosts, sorted; none locally
};

// The failed attempts of the recent past, by network (/24, /64): a place's
// failures within the window before a login from it make a run. Bounded:
// at most kPlaces networks, kRecords failures in all and kRecordsPerPlace
// (and an eighth more, which go at once) of one network, the oldest of it
// first (a run needs at most kMostFailures), and kConnections connections;
// the least recently failing network goes first. PAM's lines are not
// counted: the server's own line tells of the same attempt. One thread.
class FailureRuns {
 public:
  static constexpr size_t kPlaces = 65'536;
  static constexpr size_t kRecords = 262'144;
  static constexpr size_t kRecordsPerPlace = kMostFailures;
  static constexpr size_t kConnections = 65'536;
  static constexpr size_t kHosts = 4'096;

  // Takes in one failure, under `settings` (not off). One attempt is often
  // told twice (PAM's line, then sshd's own), so a connection (host and
  // PID) adds to its network only when the count of one of its forms passes
  // what it had added so far. A failure of a host's boot that is not after
  // the newest one taken of that boot is one taken already, and is passed
  // over.
  void Failed(const SSHFailure& failure, const FailureRuleSettings& settings);

  // A login from `address` at `time_usec`: the run of its network, when its
  // failures in the window before it (a failure stamped after the login,
  // by a clock stepped back, came before it all the same and counts) reach
  // `settings.failures`; the network's failures end there, so that the next
  // login needs a run of its own. Else only the failures of `address`
  // itself go: whoever got in from there had mistyped.
  std::optional<FailureRun> Login(const Address& address, int64_t time_usec,
                                  const FailureRuleSettings& settings);

  size_t places() const { return places_.size(); }
  size_t records() const { return records_; }

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Record {
    int64_t usec;
    Key address;
    uint64_t user;  // hash of the name
    uint32_t host;  // into hosts_
  };
  struct Place {
    std::vector<Record> records;  // in the order they came
    std::list<Key>::iterator recent;
  };
  struct Connection {
    std::array<uint16_t, static_cast<size_t>(FailureForm::kCount)> forms{};
    uint16_t added = 0;
    int64_t last_usec = 0;
    std::list<uint64_t>::iterator recent;
  };

  // Whether `failure` comes after everything taken of its host's boot; if so
  // it is the newest now.
  bool Newer(const SSHFailure& failure);
  // Whether the connection of `failure` tells of an attempt it had not told
  // of yet.
  bool NewAttempt(const SSHFailure& failure, int64_t usec, int64_t window_usec);
  void Add(const Key& place, const Record& record, int64_t window_usec);
  void DropOldestPlace();
  uint32_t HostIndex(std::string_view host);

  std::unordered_map<Key, Place, KeyHash> places_;
  std::list<Key> place_order_;  // least recently failing first
  size_t records_ = 0;
  std::unordered_map<uint64_t, Connection> connections_;
  std::list<uint64_t> connection_order_;  // least recently failing first
  // The newest monotonic time taken of each boot, by a hash of the host and
  // the boot id; at most kHosts boots.
  std::unordered_map<uint64_t, uint64_t> boots_;
  std::vector<std::string> hosts_;  // 0: the local journal
};

}  // namespace tarnwick::monitor
