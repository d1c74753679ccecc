/*
 * Runs a Follower over scripted journals, with a pause that does not sleep and a position store in
 * memory, and checks the entries handed on, the pauses asked for, the lines logged and the calls
 * made on each journal. Following owns the fake journals and lends the next one at each open, so a
 * test can still read a journal's record after the follower has closed it. A test queues the
 * journals for later opens, calls Open, then Run, which goes on until the stop flag is set by the
 * pause, by the test beforehand or from another thread. The fakes only record a seek, so the
 * script alone decides which entry comes next.
 */
#include "internal/monitor/follower.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/journal/process.h"
#include "internal/monitor/recognition.h"
#include "internal/monitor/report.h"
#include "tests/fake_journal.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

using test::FakeJournal;
using test::Lent;
using test::Login;
using test::Step;

// Real time in microseconds that every first open is given. It lies far above the 10 and 20 of the
// scripted entries, which does no harm because the fake journal does not filter by time.
constexpr uint64_t kOpenedUsec = 1'709'600'702'123'456;

// A follower over a fake journal, and over further ones when it opens the
// journal again: the pause records its length and sets the stop flag after
// `stop_after_pauses` of them; the handler keeps each entry's MESSAGE.
class Following {
 public:
  Following(std::deque<Step> script, int stop_after_pauses, PositionStore* store = nullptr,
            const base::ServiceNotifier* notifier = nullptr)
      : journal(AddJournal(std::move(script))) {
    // The callbacks capture this, so the follower is tied to this one object; the atomic members
    // keep Following from being copied or moved.
    follower = std::make_unique<Follower>(
        [this](std::unique_ptr<journal::Reader>* out) {
          if (!open_error.empty()) return base::Status::Error(open_error);
          // Running out of journals is how a test makes a reopen fail: with no second AddJournal,
          // the first reopen gets this error.
          if (opened_ == journals_.size()) return base::Status::Error("no journal left");
          // Returns before opened_ moves on, so no Lent is made and no close can be counted.
          if (!open_sets_journal) return base::Status::OK();
          *out = std::make_unique<Lent>(journals_[opened_++].get());
          return base::Status::OK();
        },
        [this, stop_after_pauses](std::chrono::milliseconds d) {
          pauses.push_back(d.count());
          // Raised after the push, and atomic because a waiting thread may not read the plain
          // vector while the loop appends to it.
          ++paused;
          // The size is at least 1 here, so a count of 0 or -1 never matches and the test has to
          // set the flag itself.
          if (static_cast<int>(pauses.size()) == stop_after_pauses) stop = true;
        },
        &reporter_, store, notifier);
  }

  // The journal that the next open gives.
  FakeJournal* AddJournal(std::deque<Step> script) {
    // Held by pointer so that a journal keeps its address when the vector grows; the test and the
    // Lent both keep raw pointers to it.
    journals_.push_back(std::make_unique<FakeJournal>(std::move(script)));
    return journals_.back().get();
  }

  base::Status Open() { return follower->Open(kOpenedUsec); }
  void Run() {
    follower->Run(stop, [this](const journal::Entry& entry, bool is_stored) {
      // handled and stored grow together, so the same index in both is the same entry.
      handled.emplace_back(entry.fields.Find("MESSAGE").value_or("<none>"));
      stored.push_back(is_stored);
      std::this_thread::sleep_for(handle_delay);
      // Tells the follower whether the entry was a login, which decides if its position is saved
      // at once: true for "Accepted password ...", false for "Connection closed ...".
      return handled.back().starts_with("Accepted");
    });
  }
  std::string Log() const { return output_.Log(); }

 private:
  // Must stay above journal and follower. The constructor fills it through AddJournal while
  // initialising journal, and members are destroyed in reverse, so a Lent still held by the
  // follower can count its close in a journal that is alive.
  std::vector<std::unique_ptr<FakeJournal>> journals_;
  size_t opened_ = 0;
  test::RecordingOutput output_;
  Reporter reporter_{&output_};

 public:
  FakeJournal* const journal;  // the first one opened
  std::unique_ptr<Follower> follower;
  std::atomic<bool> stop{false};
  std::string open_error;
  bool open_sets_journal = true;  // false: the open succeeds but gives no journal
  std::vector<long> pauses;
  std::atomic<int> paused{0};  // pauses so far, for another thread to see
  std::vector<std::string> handled;
  std::vector<bool> stored;  // for each entry handled
  std::chrono::milliseconds handle_delay{0};
};

// A position store in memory.
struct FakeStore final : PositionStore {
  base::Status Load(std::optional<Position>* out) override {
    *out = saved;
    return load_error.empty() ? base::Status::OK() : base::Status::Error(load_error);
  }
  base::Status Save(const Position& position) override {
    // Noted before the scripted failure, so saves counts tries; a failed try leaves saved as it
    // was.
    saves.push_back(position.cursor);
    if (!save_error.empty()) return base::Status::Error(save_error);
    saved = position;
    return base::Status::OK();
  }
  std::optional<Position> saved;
  std::string load_error, save_error;
  std::vector<std::string> saves;  // the cursor of each save tried
};

// The calls that narrowing a journal makes: every branch's matches in order,
// an "or" between branches.
std::vector<std::string> NarrowingCalls() {
  // Built from the same JournalMatches the follower uses, so the expectation follows that list.
  // Branches {a, b} and {c} give "match a", "match b", "or", "match c".
  std::vector<std::string> calls;
  for (const MatchBranch& branch : JournalMatches()) {
    if (!calls.empty()) calls.emplace_back("or");
    for (const std::string& match : branch) calls.push_back("match " + match);
  }
  return calls;
}

// A stored time as the lines show it, in the process's zone.
std::string CardTime(uint64_t usec) {
  std::string text;
  base::AppendCardTime(&text, base::StoredTime(usec));
  return text;
}

// Login puts MESSAGE last of its four fields, which is why the tests read fields[3]. The 10 is
// both the real and the monotonic time.
const Step kAlice{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2"),
                  "c1", 10};
const Step kBob{Step::kEntry, Login("Accepted password for bob from 192.0.2.8 port 22 ssh2"), "c2",
                20};

TEST(Follower, OpenNarrowsThenStandsAtTheTailAndRunHandsOnEachEntry) {
  Following f({kAlice, {Step::kQuiet}, kBob, {Step::kQuiet}}, 2);
  ASSERT_TRUE(f.Open().ok());
  std::vector<std::string> calls = NarrowingCalls();
  calls.emplace_back("seek");
  EXPECT_EQ(f.journal->calls, calls);
  f.Run();
  EXPECT_EQ(f.handled, (std::vector<std::string>{kAlice.fields[3].second, kBob.fields[3].second}));
  EXPECT_EQ(f.pauses, (std::vector<long>{100, 100}));
  EXPECT_EQ(f.journal->closes, 1);  // by the follower itself, once its loop ended
  EXPECT_EQ(f.Log(), "");
}

// In the first case the failing next pauses 1000, the failing read does not pause, bob is handled,
// the second failing next pauses 1000, and the quiet poll pauses 100 and stops the loop as the
// third pause. The deletion case spans 60'000'000 microseconds, hence the two times a minute
// apart.
TEST(Follower, FaultsInTheLoopAreReportedAndFollowingGoesOn) {
  // A truncated step reads a mapping beyond the end of its file, which raises SIGBUS; unhandled,
  // that would end the test process.
  journal::InstallSigbusHandler();
  const Step bob{Step::kEntry, {{"MESSAGE", "bob"}}};
  const struct {
    const char* what;
    std::deque<Step> script;
    int stop_after_pauses;
    std::vector<long> pauses;
    std::string log;
  } kCases[] = {
      {"a failing next pauses a second, a failing read skips the entry at once",
       {{Step::kNextFails}, {Step::kReadFails}, bob, {Step::kNextFails}, {Step::kQuiet}},
       3,
       {1000, 1000, 100},
       "读取日志错误: next broke\n"
       "获取日志条目错误: failed to parse field\n"
       "读取日志错误: next broke\n"},
      {"a truncated journal file is reported once",
       {{Step::kTruncated}, {Step::kTruncated}, bob, {Step::kQuiet}},
       3,
       {100, 100, 100},
       "日志文件在读取时被截断, 已跳过其中无法读取的部分\n"},
      {"entries deleted unread are reported once",
       {{Step::kDeleted, {}, "", 1'709'600'702'000'000}, bob, {Step::kQuiet}},
       2,
       {100, 100},
       "journald在读取前删除了日志条目, " + CardTime(1'709'600'702'000'000) + "至" +
           CardTime(1'709'600'762'000'000) + "之间的SSH登录可能缺失\n"},
      {"a failed reopen is reported and the old journal followed on",
       {{Step::kDirectoryAppears}, bob, {Step::kQuiet}},
       2,
       {1000, 100},
       "重新打开日志失败: 打开日志失败: no journal left\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Following f(c.script, c.stop_after_pauses);
    ASSERT_TRUE(f.Open().ok());
    f.Run();
    EXPECT_EQ(f.handled, std::vector<std::string>{"bob"});
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(f.Log(), c.log);
    EXPECT_EQ(f.journal->closes, 1);
  }
}

TEST(Follower, AStopBeforeTheLoopStillReadsWhatIsThereAndClosesTheJournal) {
  Following f({kAlice}, 0);
  f.stop = true;
  ASSERT_TRUE(f.Open().ok());
  EXPECT_TRUE(f.journal->positioned);
  f.Run();
  EXPECT_EQ(f.handled, std::vector<std::string>{kAlice.fields[3].second});
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_EQ(f.journal->closes, 1);
}

// The first quiet poll brings the only pause and sets the flag. The second one ends the reading
// without a pause, so the last entry stays in the script.
TEST(Follower, AtTheStopWhatIsAlreadyThereIsStillHandedOn) {
  Following f({{Step::kQuiet}, kAlice, kBob, {Step::kQuiet}, kAlice}, 1);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  // Read on until nothing was there; what came after that is the next run's.
  EXPECT_EQ(f.handled, (std::vector<std::string>{kAlice.fields[3].second, kBob.fields[3].second}));
  EXPECT_EQ(f.pauses, std::vector<long>{100});
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, ReadingAtTheStopEndsAfterItsLimit) {
  Following f({}, 0);
  f.journal->endless = true;
  // Gives the entry count a meaning in time: each takes at least 1 ms, so 2,000 of them would need
  // at least 2 seconds. The check below thus bounds the reading without failing on a slow machine.
  f.handle_delay = std::chrono::milliseconds(1);
  f.stop = true;
  ASSERT_TRUE(f.Open().ok());
  const auto started = std::chrono::steady_clock::now();
  f.Run();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kStopReadLimit);
  EXPECT_LT(f.handled.size(), 2'000u);
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, StopFromAnotherThreadEndsAQuietLoop) {
  Following f({}, -1);
  ASSERT_TRUE(f.Open().ok());
  std::thread follower([&] { f.Run(); });
  while (f.paused == 0) std::this_thread::yield();
  f.stop = true;
  // Join before looking at closes, which is a plain int written by the other thread.
  follower.join();
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, OpenFailuresNameTheirStepAndLeaveTheJournalOpen) {
  // The fake records a call before failing it, so the failing call is part of each count: a failed
  // disjunction comes after all matches of the first branch, hence this size plus one.
  const size_t first_branch = JournalMatches().front().size();
  const struct {
    std::string open_error, fail_match;
    bool open_sets_journal, fail_disjunction, fail_seek;
    std::string error;
    size_t calls;  // journal calls made before giving up
  } kCases[] = {
      {"unable to open a handle to the library", "", true, false, false,
       "打开日志失败: unable to open a handle to the library", 0},
      {"", "", false, false, false, "打开日志失败: open succeeded without a journal", 0},
      {"", "SYSLOG_IDENTIFIER=sshd", true, false, false,
       "添加日志过滤器SYSLOG_IDENTIFIER=sshd失败: bad match", 2},
      {"", "", true, true, false, "添加日志过滤器分支失败: bad branch", first_branch + 1},
      {"", "", true, false, true, "跳转到日志末尾失败: no tail", NarrowingCalls().size() + 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Following f({}, -1);
    f.open_error = c.open_error;
    f.open_sets_journal = c.open_sets_journal;
    f.journal->fail_match = c.fail_match;
    f.journal->fail_disjunction = c.fail_disjunction;
    f.journal->fail_seek = c.fail_seek;
    EXPECT_EQ(f.Open().message(), c.error);
    EXPECT_EQ(f.journal->calls.size(), c.calls);
    // Still open for the fatal line that follows; closed with the follower.
    EXPECT_EQ(f.journal->closes, 0);
    // A journal that was lent got at least one call, so zero calls means there is no Lent to
    // close.
    const bool opened = c.calls > 0;
    f.follower.reset();
    EXPECT_EQ(f.journal->closes, opened ? 1 : 0);
  }
}

// The copy has another cursor but the same times and is still skipped, so an entry is known by its
// times. Bob's time, 20, differs from Alice's 10, so he is handled even when he comes first.
TEST(Reopen, GoesOnRightAfterTheEntryHandledLast) {
  Step alice_copy = kAlice;  // as a flush to persistent storage leaves it
  alice_copy.cursor = "c1-copy";
  const Step reopen{Step::kDirectoryAppears};
  const struct {
    const char* what;
    std::deque<Step> first, reopened;
  } kCases[] = {
      {"the entry is there again", {kAlice, reopen}, {alice_copy, kBob, {Step::kQuiet}}},
      {"the entry is gone", {kAlice, reopen}, {kBob, {Step::kQuiet}}},
      // A read that fails half-way leaves the entry handled last where it was.
      {"a failed read came in between",
       {kAlice, {Step::kReadFails}, reopen},
       {alice_copy, kBob, {Step::kQuiet}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Following f(c.first, 1);
    FakeJournal* reopened = f.AddJournal(c.reopened);
    ASSERT_TRUE(f.Open().ok());
    f.Run();
    EXPECT_EQ(f.handled,
              (std::vector<std::string>{kAlice.fields[3].second, kBob.fields[3].second}));
    std::vector<std::string> calls = NarrowingCalls();
    // After the failed read too, although that read left "half-read" and 999 in the entry it was
    // given.
    calls.emplace_back("seek cursor c1");  // the same matches, then the cursor in place of the tail
    EXPECT_EQ(reopened->calls, calls);
    EXPECT_EQ(f.pauses, std::vector<long>{100});
    EXPECT_EQ(f.journal->closes, 1);
    EXPECT_EQ(reopened->closes, 1);
  }
}

TEST(Reopen, BeforeAnyEntryEverythingSinceTheFirstOpenIsNew) {
  Following f({{Step::kDirectoryAppears}}, 1);
  FakeJournal* reopened = f.AddJournal({kBob, {Step::kQuiet}});
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(reopened->calls.back(), "seek time");
  EXPECT_EQ(reopened->sought_usec, kOpenedUsec);
  EXPECT_EQ(f.handled, std::vector<std::string>{kBob.fields[3].second});
}

TEST(Resume, RightAfterTheSavedEntryWhenItIsStillThere) {
  FakeStore store;
  store.saved = Position{kAlice.cursor, kAlice.usec, kAlice.usec};
  Step alice_copy = kAlice;  // the copy in persistent storage counts as the same
  alice_copy.cursor = "c1-copy";
  for (const Step& saved_entry : {kAlice, alice_copy}) {
    SCOPED_TRACE(saved_entry.cursor);
    Following f({saved_entry, kBob, {Step::kQuiet}}, 1, &store);
    ASSERT_TRUE(f.Open().ok());
    std::vector<std::string> calls = NarrowingCalls();
    calls.emplace_back("seek cursor c1");  // in place of the tail
    EXPECT_EQ(f.journal->calls, calls);
    f.Run();
    EXPECT_EQ(f.handled, std::vector<std::string>{kBob.fields[3].second});
    EXPECT_EQ(f.stored, std::vector<bool>{true});  // stored before the open
    EXPECT_EQ(f.Log(), "");
    EXPECT_EQ(store.saved->cursor, "c2");
    // The run moved the saved position on to Bob, so the second round needs Alice's put back.
    store.saved = Position{kAlice.cursor, kAlice.usec, kAlice.usec};
  }
}

TEST(Resume, WhenTheSavedEntryIsGoneSaysSoAndGoesOnAfterItsTime) {
  FakeStore store;
  store.saved = Position{"c0", 5, 5};
  // Alice is listed twice because a seek does not rewind the script. Open takes the first copy to
  // compare with the saved entry, finds time 10 instead of 5, and seeks to 5 + 1 = 6; Run then
  // reads the second.
  Following f({kAlice, kAlice, kBob, {Step::kQuiet}}, 1, &store);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.journal->calls.back(), "seek time");
  EXPECT_EQ(f.journal->sought_usec, 6u);
  EXPECT_TRUE(f.Log().starts_with("保存的日志位置已不在日志中, 1970-01-01 "));
  EXPECT_TRUE(f.Log().ends_with("之后的SSH登录可能缺失\n"));
  f.Run();
  EXPECT_EQ(f.handled, (std::vector<std::string>{kAlice.fields[3].second, kBob.fields[3].second}));
}

TEST(Resume, AStoreThatCannotBeReadGivesAWarningAndTheTail) {
  FakeStore store;
  store.load_error = "not a saved position: /state/position";
  Following f({kAlice, {Step::kQuiet}}, 1, &store);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.journal->calls.back(), "seek");
  EXPECT_EQ(f.Log(),
            "读取保存的日志位置失败, 从日志末尾开始: not a saved position: /state/position\n");
  f.Run();
  // Alice's time lies before the open here as well, but after a seek to the tail an entry counts
  // as live.
  EXPECT_EQ(f.stored, std::vector<bool>{false});  // a live entry
}

// The number of saves is only bounded from below, because the entry that is no login may or may
// not get a save of its own, depending on how much time passes.
TEST(Resume, SavesAfterEveryLoginAtTheStopAndSaysOnceWhenItCannot) {
  const Step other{Step::kEntry, Login("Connection closed by 192.0.2.9 port 22"), "c3", 30};
  FakeStore store;
  Following f({kAlice, other, {Step::kQuiet}, kBob, {Step::kQuiet}}, 2, &store);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  // Alice's login at once; the other entry within the second, so at the stop
  // at the latest; Bob's login at once.
  ASSERT_GE(store.saves.size(), 2u);
  EXPECT_EQ(store.saves.front(), "c1");
  EXPECT_EQ(store.saves.back(), "c2");
  EXPECT_EQ(store.saved->realtime_usec, 20u);

  FakeStore full;
  full.save_error = "cannot create /state/position.new: no space left on device";
  Following g({kAlice, kBob, {Step::kQuiet}}, 1, &full);
  ASSERT_TRUE(g.Open().ok());
  g.Run();
  // Failing does not stop later tries, yet the three failures leave a single line in the log.
  EXPECT_EQ(full.saves.size(), 3u);  // each login, and the stop
  EXPECT_EQ(g.Log(), "保存日志位置失败: " + full.save_error + "\n");
}

}  // namespace
}  // namespace tarnwick::monitor
