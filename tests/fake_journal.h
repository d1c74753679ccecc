#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/journal/reader.h"
#include "tests/fake_pacing.h"

namespace tarnwick::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A scripted journal. Each step of the script answers one Next: an entry, a
// quiet poll, a failing next, an entry whose read fails, a quiet poll that
// met a truncated file on the way, or a quiet poll after
// which a journal directory has appeared.
struct Step {
  enum Kind {
    kEntry,
    kQuiet,
    kNextFails,
    kReadFails,
    kTruncated,
    kDirectoryAppears,
    kDeleted,  // a quiet poll after which files went away unread: a minute from `usec`
    // What follows is hidden, as libsystemd hides an entry whose append a
    // look landed in: every Next is quiet until the journal is positioned
    // anew, and the Next after that goes on with the next step.
    kHidden,
  } kind = kQuiet;
  Fields fields = {};
  std::string cursor = {};
  uint64_t usec = 0;  // the entry's real-time and monotonic timestamps
};

// Records every call that narrows or positions it; `closes` counts its
// destruction through a Lent.
class FakeJournal {
 public:
  explicit FakeJournal(std::deque<Step> script) : script_(std::move(script)) {}

  base::Status AddMatch(std::string_view match) {
    calls.push_back("match " + std::string(match));
    return fail_match == match ? base::Status::Error("bad match") : base::Status::OK();
  }
  base::Status AddDisjunction() {
    calls.emplace_back("or");
    return fail_disjunction ? base::Status::Error("bad branch") : base::Status::OK();
  }
  base::Status SeekTail(std::optional<journal::Position>* newest) {
    calls.emplace_back("seek");
    positioned = true;
    sought_ = true;
    *newest = tail;
    return fail_seek ? base::Status::Error("no tail") : base::Status::OK();
  }
  base::Status SeekCursor(const std::string& cursor) {
    calls.push_back("seek cursor " + cursor);
    sought_ = true;
    return base::Status::OK();
  }
  base::Status SeekRealtime(uint64_t usec) {
    calls.emplace_back("seek time");
    sought_usec = usec;
    sought_ = true;
    return base::Status::OK();
  }
  bool DirectoriesChanged() {
    ++directory_checks;
    return current_.kind == Step::kDirectoryAppears;
  }
  std::optional<journal::TimeSpan> TakeDeletedSpan() {
    if (current_.kind != Step::kDeleted) return std::nullopt;
    current_.kind = Step::kQuiet;
    return journal::TimeSpan{current_.usec, current_.usec + 60'000'000};
  }
  base::Status Next(bool* advanced) {
    ++nexts;
    if (script_.empty() && endless) {
      current_ = {Step::kEntry, {{"MESSAGE", "more"}}};
      *advanced = true;
      return base::Status::OK();
    }
    if (!script_.empty() && script_.front().kind == Step::kHidden) {
      if (!sought_) {
        current_ = {};
        *advanced = false;
        return base::Status::OK();
      }
      script_.pop_front();
    }
    sought_ = false;
    if (script_.empty()) {
      *advanced = false;
      return base::Status::OK();
    }
    current_ = script_.front();
    script_.pop_front();
    if (current_.kind == Step::kTruncated) truncated = true;
    *advanced = current_.kind == Step::kEntry || current_.kind == Step::kReadFails;
    return current_.kind == Step::kNextFails ? base::Status::Error("next broke")
                                             : base::Status::OK();
  }
  base::Status ReadEntry(journal::Entry* entry) const {
    if (current_.kind == Step::kReadFails) {
      // As the real reader fails half-way: the times read, the fields not.
      entry->cursor = "half-read";
      entry->realtime_usec = entry->monotonic_usec = 999;
      return base::Status::Error("failed to parse field");
    }
    entry->cursor = current_.cursor;
    entry->realtime_usec = entry->monotonic_usec = current_.usec;
    entry->fields.Clear();
    for (const auto& [name, value] : current_.fields) entry->fields.Add(name + "=" + value);
    return base::Status::OK();
  }

  std::vector<std::string> calls;
  std::string fail_match;
  bool fail_disjunction = false;
  bool fail_seek = false;
  bool endless = false;  // once the script is done, an entry at every Next
  std::atomic<bool> positioned{false};
  std::optional<journal::Position> tail;  // the newest entry a tail seek tells of
  bool truncated = false;                 // a truncated file was met
  int directory_checks = 0;
  uint64_t sought_usec = 0;
  int closes = 0;
  int nexts = 0;  // steps asked for
  // With a clock, the journal tells of changes: a wait takes the clock to the
  // first of `notices` within it and ends there, else to its end. Without,
  // it cannot tell, and whoever waits pauses instead.
  test::FakePacing* pacing = nullptr;
  std::deque<base::Pacing::Clock::time_point> notices;

 private:
  std::deque<Step> script_;
  Step current_;
  bool sought_ = false;  // positioned since the last Next
};

// What the code under test gets of a FakeJournal that the test keeps, so that
// the journal's record outlives the reader; destroying it counts as a close.
class Lent final : public journal::Reader {
 public:
  explicit Lent(FakeJournal* journal) : journal_(journal) {}
  Lent(const Lent&) = delete;
  Lent& operator=(const Lent&) = delete;
  ~Lent() override { ++journal_->closes; }

  base::Status AddMatch(std::string_view match) override { return journal_->AddMatch(match); }
  base::Status AddDisjunction() override { return journal_->AddDisjunction(); }
  base::Status SeekTail(std::optional<journal::Position>* newest) override {
    return journal_->SeekTail(newest);
  }
  base::Status SeekCursor(const std::string& cursor) override {
    return journal_->SeekCursor(cursor);
  }
  base::Status SeekRealtime(uint64_t usec) override { return journal_->SeekRealtime(usec); }
  base::Status Next(bool* advanced) override { return journal_->Next(advanced); }
  base::Status ReadEntry(journal::Entry* entry) override { return journal_->ReadEntry(entry); }
  bool DirectoriesChanged() override { return journal_->DirectoriesChanged(); }
  std::optional<journal::TimeSpan> TakeDeletedSpan() override {
    return journal_->TakeDeletedSpan();
  }
  bool FoundTruncatedFile() override { return journal_->truncated; }
  Woken WaitForChange(std::chrono::milliseconds longest) override {
    FakeJournal& j = *journal_;
    if (j.pacing == nullptr) return Woken::kCannotWait;
    const base::Pacing::Clock::time_point now = j.pacing->Now();
    if (!j.notices.empty() && j.notices.front() <= now + longest) {
      const base::Pacing::Clock::time_point at = std::max(j.notices.front(), now);
      j.notices.pop_front();
      j.pacing->Pause(std::chrono::ceil<std::chrono::milliseconds>(at - now));
      return Woken::kChange;
    }
    j.pacing->Pause(longest);
    return Woken::kTime;
  }

 private:
  FakeJournal* const journal_;
};

// The fields of a login entry as sshd's syslog entry carries them.
inline Fields Login(const std::string& message, const std::string& pid = "4321") {
  return {
      {"_HOSTNAME", "web1"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_PID", pid}, {"MESSAGE", message}};
}

// journald's notice that it dropped a unit's lines, as it writes it, with
// the object fields given.
inline Fields Notice(const Fields& object) {
  Fields fields = {{"_TRANSPORT", "driver"},
                   {"_UID", "0"},
                   {"SYSLOG_IDENTIFIER", "systemd-journald"},
                   {"MESSAGE_ID", "a596d6fe7bfa4994828e72309e95d61e"},
                   {"MESSAGE", "Suppressed 25002 messages from ssh.service"},
                   {"OBJECT_PID", "812"}};
  fields.insert(fields.end(), object.begin(), object.end());
  return fields;
}

inline journal::EntryFields Map(const Fields& fields) {
  journal::EntryFields map;
  for (const auto& [name, value] : fields) map.Add(name + "=" + value);
  return map;
}

}  // namespace tarnwick::test
