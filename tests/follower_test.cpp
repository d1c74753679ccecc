#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/service_notify.h"
#include "internal/monitor/follow/local_source.h"
#include "internal/monitor/follow/loop.h"
#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/recognition/recognition.h"
#include "tests/fake_journal.h"
#include "tests/fake_pacing.h"
#include "tests/notify_listener.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

using std::chrono::milliseconds;
using test::FakeJournal;
using test::Lent;
using test::Login;
using test::Step;

constexpr uint64_t kOpenedUsec = 1'709'600'702'123'456;
// The pause between two looks at a quiet journal, and the shorter one of the
// looks that follow a pass that handed entries on.
constexpr long kTick = kQuietPause.count();
constexpr long kFollowUp = LocalSource::kFollowUp.count();

// A position store in memory.
struct FakeStore final : PositionStore {
  base::Status Load(std::optional<Position>* out) override {
    *out = saved;
    return load_error.empty() ? base::Status::OK() : base::Status::Error(load_error);
  }
  base::Status Save(const Position& position) override {
    saves.push_back(position.cursor);
    if (!save_error.empty()) return base::Status::Error(save_error);
    saved = position;
    return base::Status::OK();
  }
  void Rest() override { rests.push_back(saves.size()); }
  std::optional<Position> saved;
  std::string load_error, save_error;
  std::vector<std::string> saves;  // the cursor of each save tried
  std::vector<size_t> rests;       // of each Rest, how many saves were tried before it
};

// The loop over the local journal's one host, the journal a fake one (and
// further fakes when it opens the journal again), on a fake clock: the stop
// flag is set after `stop_after_pauses` pauses; the handler keeps each
// entry's MESSAGE, and queues an alert (numbered from 1) for each root login,
// which counts as written once `alerts_written` reaches its number.
class Following {
 public:
  Following(std::deque<Step> script, int stop_after_pauses, PositionStore* store = nullptr,
            const base::ServiceNotifier* notifier = nullptr)
      : journal(AddJournal(std::move(script))),
        source(
            [this](std::unique_ptr<journal::Reader>* out) {
              if (!open_error.empty()) return base::Status::Error(open_error);
              if (opened_ == journals_.size()) return base::Status::Error("no journal left");
              if (!open_sets_journal) return base::Status::OK();
              *out = std::make_unique<Lent>(journals_[opened_++].get());
              return base::Status::OK();
            },
            &pacing, store) {
    pacing.on_pause = [this, stop_after_pauses] {
      if (static_cast<int>(pacing.pauses.size()) == stop_after_pauses) stop = true;
    };
    loop = std::make_unique<Loop>(
        &source, JournalMatches(), &pacing, &reporter_,
        [this](PositionStore* host_store) {
          auto made = std::make_unique<Progress>(
              host_store, &pacing, &reporter_, [this] { return alerts_written; },
              [this](uint64_t alert) {
                if (handler_keeps_up) alerts_written = alert;
              });
          progress = made.get();
          return made;
        },
        notifier);
  }

  // The journal that the next open gives.
  FakeJournal* AddJournal(std::deque<Step> script) {
    // Held by pointer so that a journal keeps its address when the vector grows; the test and the
    // Lent both keep raw pointers to it.
    journals_.push_back(std::make_unique<FakeJournal>(std::move(script)));
    return journals_.back().get();
  }

  base::Status Open() { return loop->Open(kOpenedUsec); }
  void Run() {
    loop->Run(
        stop,
        [this](const journal::Entry& entry, bool is_stored, const std::string& host) {
          EXPECT_EQ(host, "");
          const std::string message(entry.fields.Find("MESSAGE").value_or("<none>"));
          handled.push_back(message);
          stored.push_back(is_stored);
          handled_at.push_back(pacing.now);
          pacing.now += handle_time;
          Handled result{.reported = message.starts_with("Accepted")};
          if (message.find(" for root ") != std::string::npos) result.alert = ++alerts_queued;
          return result;
        },
        [](const journal::Entry&, const std::string&) -> Loop::Learned {
          ADD_FAILURE() << "the local journal has no past to learn";
          return {};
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
  test::FakePacing pacing;
  LocalSource source;
  Progress* progress = nullptr;  // the host's, once the loop made it
  std::unique_ptr<Loop> loop;
  std::atomic<bool> stop{false};
  std::string open_error;
  bool open_sets_journal = true;  // false: the open succeeds but gives no journal
  std::vector<std::string> handled;
  std::vector<bool> stored;  // for each entry handled
  std::vector<base::Pacing::Clock::time_point> handled_at;
  milliseconds handle_time{0};
  uint64_t alerts_queued = 0;
  uint64_t alerts_written = 0;
  bool handler_keeps_up = false;  // each alert is written while the follower waits for it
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

std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A stored time as the lines show it, in the process's zone.
std::string CardTime(uint64_t usec) {
  std::string text;
  base::AppendCardTime(&text, base::StoredTime(usec));
  return text;
}

const Step kAlice{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2"),
                  "c1", 10};
const Step kBob{Step::kEntry, Login("Accepted password for bob from 192.0.2.8 port 22 ssh2"), "c2",
                20};
const Step kQuiet{Step::kQuiet};
const std::string& MessageOf(const Step& step) { return step.fields[3].second; }

// An entry that reports nothing, at cursor `cursor`.
Step Other(const std::string& cursor, uint64_t usec = 30) {
  return {Step::kEntry, Login("Connection closed by 192.0.2.9 port 22"), cursor, usec};
}
// A root login at cursor `cursor`.
Step Root(const std::string& cursor, uint64_t usec) {
  return {Step::kEntry, Login("Accepted publickey for root from 192.0.2.7 port 1 ssh2"), cursor,
          usec};
}

TEST(Follower, OpenNarrowsThenStandsAtTheTailAndRunHandsOnEachEntry) {
  Following f({kAlice, kQuiet, kBob, kQuiet}, 2);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.journal->calls, With(NarrowingCalls(), {"seek"}));
  f.Run();
  EXPECT_EQ(f.handled, (std::vector<std::string>{MessageOf(kAlice), MessageOf(kBob)}));
  EXPECT_EQ(f.pacing.pauses, (std::vector<long>{kFollowUp, kFollowUp}));
  EXPECT_EQ(f.journal->closes, 1);  // by the follower itself, once its loop ended
  EXPECT_EQ(f.Log(), "");
}

TEST(Follower, FaultsInTheLoopAreReportedAndFollowingGoesOn) {
  const Step bob{Step::kEntry, {{"MESSAGE", "bob"}}};
  const struct {
    const char* what;
    std::deque<Step> script;
    int stop_after_pauses;
    std::vector<long> pauses;
    std::string log;
  } kCases[] = {
      {"a failing next pauses a second, a failing read skips the entry at once",
       {{Step::kNextFails}, {Step::kReadFails}, bob, {Step::kNextFails}, kQuiet},
       3,
       {1000, 1000, kFollowUp},
       "读取日志错误: next broke\n"
       "获取日志条目错误: failed to parse field\n"
       "读取日志错误: next broke\n"},
      {"a truncated journal file is reported once",
       {{Step::kTruncated}, {Step::kTruncated}, bob, kQuiet},
       3,
       {kTick, kTick, kFollowUp},
       "日志文件在读取时被截断, 已跳过其中无法读取的部分\n"},
      {"entries deleted unread are reported once",
       {{Step::kDeleted, {}, "", 1'709'600'702'000'000}, bob, kQuiet},
       2,
       {kTick, kFollowUp},
       "journald在读取前删除了日志条目, " + CardTime(1'709'600'702'000'000) + "至" +
           CardTime(1'709'600'762'000'000) + "之间的SSH登录可能缺失\n"},
      {"a failed reopen is reported, the old journal followed on after the error's pause",
       {{Step::kDirectoryAppears}, bob, kQuiet},
       2,
       {1000, kFollowUp},
       "重新打开日志失败: 打开日志失败: no journal left\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Following f(c.script, c.stop_after_pauses);
    // Past the directories' first look, so that the very first quiet pass looks.
    f.pacing.now += kSweepInterval;
    ASSERT_TRUE(f.Open().ok());
    f.pacing.now += kSweepInterval;
    f.Run();
    EXPECT_EQ(f.handled, std::vector<std::string>{"bob"});
    EXPECT_EQ(f.pacing.pauses, c.pauses);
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
  EXPECT_EQ(f.handled, std::vector<std::string>{MessageOf(kAlice)});
  EXPECT_TRUE(f.pacing.pauses.empty());
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, AtTheStopWhatIsAlreadyThereIsStillHandedOn) {
  Following f({kQuiet, kAlice, kBob, kQuiet, kAlice}, 1);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  // Read on until nothing was there; what came after that is the next run's.
  EXPECT_EQ(f.handled, (std::vector<std::string>{MessageOf(kAlice), MessageOf(kBob)}));
  EXPECT_EQ(f.pacing.pauses, std::vector<long>{100});
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, ReadingAtTheStopEndsAfterItsLimit) {
  Following f({}, 0);
  f.journal->endless = true;
  f.handle_time = milliseconds(1);
  f.stop = true;
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(f.handled.size(), static_cast<size_t>(milliseconds(kStopReadLimit).count()));
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, StopFromAnotherThreadEndsAQuietLoop) {
  Following f({}, -1);
  ASSERT_TRUE(f.Open().ok());
  std::thread follower([&] { f.Run(); });
  while (f.pacing.paused == 0) std::this_thread::yield();
  f.stop = true;
  follower.join();
  EXPECT_EQ(f.journal->closes, 1);
}

TEST(Follower, OpenFailuresNameTheirStepAndLeaveTheJournalOpen) {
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
       "添加日志过滤器SYSLOG_IDENTIFIER=sshd失败: bad match", 3},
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
    const bool opened = c.calls > 0;
    f.loop.reset();
    EXPECT_EQ(f.journal->closes, opened ? 1 : 0);
  }
}

TEST(Follower, KeepAliveAtTheStartAndThenEveryHalfOfTheWatchdog) {
  const std::string name = "@tarnwick-follower-test-" + std::to_string(getpid());
  test::Listener manager(name);
  const base::ServiceNotifier notifier(name, std::chrono::seconds(1));
  // 12 quiet passes: 1.2 s on the follower's clock, keep-alives due at 0, 0.5 and 1.0 s.
  Following f({}, 12, nullptr, &notifier);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(manager.Received(), std::vector<std::string>(3, "WATCHDOG=1"));
}

TEST(Follower, AQuietFollowerLooksAtTheDirectoriesOnceASecond) {
  Following f({}, 25);  // 2.5 s of quiet passes after the open
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(f.journal->directory_checks, 2);
}

TEST(Waiting, LooksAtAFixedCadenceThatANoticeNeverPutsOffAndSoonAfterANotice) {
  // A quiet journal that tells of changes at 30 and 250 ms.
  Following f({}, 13);
  f.journal->pacing = &f.pacing;
  const auto start = f.pacing.now;
  f.journal->notices = {start + milliseconds(30), start + milliseconds(250)};
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  const long settle = LocalSource::kNoticeSettle.count();
  // The wait up to the notice, the settle before the look, the looks that
  // follow it; then the rest of the cadence's 100 ms, as if no notice had come.
  EXPECT_EQ(f.pacing.pauses,
            (std::vector<long>{30, settle, kFollowUp, kFollowUp, kFollowUp,
                               kTick - 30 - settle - 3 * kFollowUp, kTick, 50, settle, kFollowUp,
                               kFollowUp, kFollowUp, 50 - settle - 3 * kFollowUp}));
}

TEST(Waiting, AnEntryThatALookInsideItsAppendHidIsFoundAtTheNextNotice) {
  // The first look lands inside the append of Alice's login: libsystemd
  // hides it until the journal is positioned anew. The notice of the
  // append has the follower stand again past the entry handled last
  // (c0, the newest at the start), which it finds, and then Alice.
  const Step c0{Step::kEntry, Login("Connection closed by 192.0.2.9 port 22"), "c0", 5};
  Following f({kQuiet, {Step::kHidden}, c0, kAlice, kQuiet}, 20);
  f.journal->tail = Position{"c0", 5, 5};
  f.journal->pacing = &f.pacing;
  const auto start = f.pacing.now;
  f.journal->notices = {start + milliseconds(350)};
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(f.handled, std::vector<std::string>{MessageOf(kAlice)});
  ASSERT_EQ(f.handled_at.size(), 1u);
  EXPECT_EQ(f.handled_at[0], start + milliseconds(350) + LocalSource::kNoticeSettle);
  EXPECT_EQ(f.journal->calls, With(NarrowingCalls(), {"seek", "seek cursor c0"}));
}

TEST(Waiting, ANoticeWhoseLookFindsEntriesHasNothingStoodAgain) {
  // A burst told of at 30 ms: the look finds Alice and Bob, so libsystemd
  // looked at the files afresh, and hides nothing; no positioning follows.
  Following f({kQuiet, kAlice, kBob}, 3);
  f.journal->tail = Position{"c0", 5, 5};
  f.journal->pacing = &f.pacing;
  f.journal->notices = {f.pacing.now + milliseconds(30)};
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(f.handled, (std::vector<std::string>{MessageOf(kAlice), MessageOf(kBob)}));
  EXPECT_EQ(f.journal->calls, With(NarrowingCalls(), {"seek"}));
}

TEST(Reopen, GoesOnRightAfterTheEntryHandledLast) {
  Step alice_copy = kAlice;  // as a flush to persistent storage leaves it
  alice_copy.cursor = "c1-copy";
  const Step reopen{Step::kDirectoryAppears};
  const struct {
    const char* what;
    std::deque<Step> first, reopened;
    std::vector<std::string> positioning;  // the reopened journal's calls after narrowing
    std::string log;
  } kCases[] = {
      {"the entry is there again",
       {kAlice, reopen},
       {alice_copy, kBob, kQuiet},
       {"seek cursor c1"},
       ""},
      // libsystemd stands on what follows the entry's place; it is found again by its time.
      {"the entry is gone",
       {kAlice, reopen},
       {kBob, kBob, kQuiet},
       {"seek cursor c1", "seek time"},
       ""},
      // A read that fails half-way leaves the entry handled last where it was.
      {"a failed read came in between",
       {kAlice, {Step::kReadFails}, reopen},
       {alice_copy, kBob, kQuiet},
       {"seek cursor c1"},
       "获取日志条目错误: failed to parse field\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Following f(c.first, 1);
    FakeJournal* reopened = f.AddJournal(c.reopened);
    ASSERT_TRUE(f.Open().ok());
    f.pacing.now += kSweepInterval;
    f.Run();
    EXPECT_EQ(f.handled, (std::vector<std::string>{MessageOf(kAlice), MessageOf(kBob)}));
    EXPECT_EQ(reopened->calls, With(NarrowingCalls(), c.positioning));
    EXPECT_EQ(f.pacing.pauses, std::vector<long>{kFollowUp});
    EXPECT_EQ(f.journal->closes, 1);
    EXPECT_EQ(reopened->closes, 1);
    EXPECT_EQ(f.Log(), c.log);
  }
}

TEST(Reopen, BeforeAnyEntryEverythingSinceTheStartIsNew) {
  // Nothing matched at the start: every entry stored since the first open is new.
  Following f({{Step::kDirectoryAppears}}, 1);
  FakeJournal* reopened = f.AddJournal({kBob, kQuiet});
  f.pacing.now += kSweepInterval;
  ASSERT_TRUE(f.Open().ok());
  f.pacing.now += kSweepInterval;
  f.Run();
  EXPECT_EQ(reopened->calls.back(), "seek time");
  EXPECT_EQ(reopened->sought_usec, kOpenedUsec);
  EXPECT_EQ(f.handled, std::vector<std::string>{MessageOf(kBob)});
  // The newest entry at the start is the place to go on from.
  Following g({{Step::kDirectoryAppears}}, 1);
  g.journal->tail = Position{kAlice.cursor, kAlice.usec, kAlice.usec};
  reopened = g.AddJournal({kAlice, kBob, kQuiet});
  ASSERT_TRUE(g.Open().ok());
  g.pacing.now += kSweepInterval;
  g.Run();
  EXPECT_EQ(reopened->calls.back(), "seek cursor c1");
  EXPECT_EQ(g.handled, std::vector<std::string>{MessageOf(kBob)});
}

TEST(Resume, RightAfterTheSavedEntryWhenItIsStillThere) {
  Step alice_copy = kAlice;  // the copy in persistent storage counts as the same
  alice_copy.cursor = "c1-copy";
  for (const Step& saved_entry : {kAlice, alice_copy}) {
    SCOPED_TRACE(saved_entry.cursor);
    FakeStore store;
    store.saved = Position{kAlice.cursor, kAlice.usec, kAlice.usec};
    Following f({saved_entry, kBob, kQuiet}, 1, &store);
    ASSERT_TRUE(f.Open().ok());
    EXPECT_EQ(f.journal->calls, With(NarrowingCalls(), {"seek cursor c1"}));  // no tail
    f.Run();
    EXPECT_EQ(f.handled, std::vector<std::string>{MessageOf(kBob)});
    EXPECT_EQ(f.stored, std::vector<bool>{true});  // stored before the open
    EXPECT_EQ(f.Log(), "");
    EXPECT_EQ(store.saved->cursor, "c2");
  }
}

TEST(Resume, WhenTheSavedEntryIsGoneSaysSoAndGoesOnFromItsTimeOrTheTail) {
  const uint64_t ahead = kOpenedUsec + 86'400'000'000;  // a day after the start
  const struct {
    const char* what;
    uint64_t saved_usec;
    std::deque<Step> script;  // what the steps after each seek find
    std::vector<std::string> positioning;
    std::string warning;
    std::vector<std::string> handled;
  } kCases[] = {
      {"entries after its time: the first of them is next",
       5,
       {kAlice, kAlice, kBob, kQuiet},
       {"seek cursor c0", "seek time"},
       "保存的日志位置已不在日志中, " + CardTime(5) + "之后的SSH登录可能缺失\n",
       {MessageOf(kAlice), MessageOf(kBob)}},
      {"nothing after its time, which has passed: what comes next is new",
       5,
       {kQuiet, kQuiet, kBob, kQuiet},
       {"seek cursor c0", "seek time"},
       "保存的日志位置已不在日志中, " + CardTime(5) + "之后的SSH登录可能缺失\n",
       {MessageOf(kBob)}},
      // Waiting for entries after a time still to come would skip all until then.
      {"nothing after its time, which is still to come: the tail",
       ahead,
       {kAlice, kQuiet, kBob, kQuiet},
       {"seek cursor c0", "seek time", "seek"},
       "保存的日志位置已不在日志中, 其时间" + CardTime(ahead) +
           "晚于当前时间, 从日志末尾开始, 本次启动前的SSH登录可能缺失\n",
       {MessageOf(kBob)}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeStore store;
    store.saved = Position{"c0", c.saved_usec, 5};
    Following f(c.script, 1, &store);
    ASSERT_TRUE(f.Open().ok());
    EXPECT_EQ(f.journal->calls, With(NarrowingCalls(), c.positioning));
    EXPECT_EQ(f.journal->sought_usec, c.saved_usec + 1);
    EXPECT_EQ(f.Log(), c.warning);
    f.Run();
    EXPECT_EQ(f.handled, c.handled);
  }
}

TEST(Resume, AStoreThatCannotBeReadGivesAWarningAndTheTail) {
  FakeStore store;
  store.load_error = "not a saved position: /state/position";
  Following f({kAlice, kQuiet}, 1, &store);
  ASSERT_TRUE(f.Open().ok());
  EXPECT_EQ(f.journal->calls.back(), "seek");
  EXPECT_EQ(f.Log(),
            "读取保存的日志位置失败, 从日志末尾开始: not a saved position: /state/position\n");
  f.Run();
  EXPECT_EQ(f.stored, std::vector<bool>{false});  // a live entry
}

TEST(Keeping, SavesAfterEveryLoginAtTheStopAndSaysOnceWhenItCannot) {
  FakeStore store;
  Following f({kAlice, Other("c3"), kQuiet, kBob, kQuiet}, 2, &store);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  // Alice's login at once; the other entry only at a second since the last
  // save, which the clock does not reach; Bob's login at once.
  EXPECT_EQ(store.saves, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(store.saved->realtime_usec, 20u);

  FakeStore full;
  full.save_error = "cannot create /state/position.new: no space left on device";
  Following g({kAlice, kBob, kQuiet}, 1, &full);
  ASSERT_TRUE(g.Open().ok());
  g.Run();
  EXPECT_EQ(full.saves.size(), 3u);  // each login, and the stop
  EXPECT_EQ(g.Log(), "保存日志位置失败: " + full.save_error + "\n");
}

TEST(Keeping, EntriesThatReportNothingAreSavedAtMostOnceASecond) {
  std::deque<Step> script;
  for (int i = 0; i < 25; ++i) {  // one every 100 ms: quiet at the looks after it
    script.push_back(Other("c" + std::to_string(i)));
    for (int look = 0; look <= LocalSource::kFollowUps; ++look) script.push_back(kQuiet);
  }
  FakeStore store;
  Following f(script, 25 * (LocalSource::kFollowUps + 1), &store);
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(store.saves, (std::vector<std::string>{"c0", "c10", "c20", "c24"}));
}

TEST(Keeping, TheStoreRestsOnlyOnceSavesHavePausedForItsTime) {
  // Alice's login, then quiet looks a tenth of a second apart: a run that
  // stops before the rest is due never rests the store, one after it does,
  // after Alice's save and without another.
  const long quiet_looks = std::chrono::milliseconds(kStoreRestAfter).count() / kTick;
  for (const long looks : {quiet_looks - 10, quiet_looks + 20}) {
    FakeStore store;
    Following f({kAlice}, static_cast<int>(looks), &store);
    ASSERT_TRUE(f.Open().ok());
    f.Run();
    EXPECT_EQ(store.saves, std::vector<std::string>{"c1"}) << looks;
    if (looks < quiet_looks) {
      EXPECT_TRUE(store.rests.empty()) << looks;
    } else {
      ASSERT_FALSE(store.rests.empty()) << looks;
      EXPECT_EQ(store.rests.front(), 1u) << looks;
    }
  }
}

TEST(Keeping, ARunThatHandlesNothingKeepsThePlaceItStartedFrom) {
  // A first run: the newest entry at its start.
  FakeStore store;
  Following f({kQuiet}, 1, &store);
  f.journal->tail = Position{"c0", 5, 5};
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(store.saves, std::vector<std::string>{"c0"});
  // A run resumed from a saved position: nothing to write.
  FakeStore resumed;
  resumed.saved = Position{kAlice.cursor, kAlice.usec, kAlice.usec};
  Following g({kAlice, kQuiet}, 1, &resumed);
  ASSERT_TRUE(g.Open().ok());
  g.Run();
  EXPECT_TRUE(resumed.saves.empty());
  // Nothing in the journal to stand on: nothing to keep, never an empty place.
  FakeStore empty;
  Following h({kQuiet}, 1, &empty);
  ASSERT_TRUE(h.Open().ok());
  h.Run();
  EXPECT_TRUE(empty.saves.empty());
}

TEST(Keeping, AFirstRunWithNoEntryOfItsOwnKeepsTheNewestOfAnyKindAndTheNextGoesOnAfterItsTime) {
  // No SSH entry yet (a new machine, a vacuumed journal): the newest entry
  // of any kind, through a journal opened without matches, is kept as a
  // place only.
  FakeStore store;
  Following first({kQuiet}, 1, &store);
  first.AddJournal({})->tail = Position{"other9", 9'000, 9'000};
  ASSERT_TRUE(first.Open().ok());
  first.Run();
  ASSERT_TRUE(store.saved.has_value());
  EXPECT_EQ(store.saved->cursor, "other9");
  EXPECT_TRUE(store.saved->place_only);
  // The next run goes on after its time, with no word of a lost position:
  // the login made while the daemon was down is shown.
  Following next({kAlice, kQuiet}, 1, &store);
  ASSERT_TRUE(next.Open().ok());
  next.Run();
  EXPECT_EQ(next.journal->calls, With(NarrowingCalls(), {"seek time"}));
  EXPECT_EQ(next.journal->sought_usec, 9'001u);
  EXPECT_EQ(next.handled, std::vector<std::string>{MessageOf(kAlice)});
  EXPECT_EQ(next.Log(), "");
}

TEST(Keeping, NeverPastAnEntryWhoseAlertIsNotWrittenYet) {
  FakeStore store;
  store.saved = Position{"c0", 5, 5};
  Following f({{Step::kEntry, {}, "c0", 5},
               Root("c1", 10),
               Other("c2"),
               Root("c3", 40),
               kQuiet,
               kQuiet,
               kQuiet},
              3, &store);
  // The handler writes the first alert during the first pause, the second during the third.
  f.pacing.on_pause = [&f] {
    const size_t pauses = f.pacing.pauses.size();
    if (pauses == 1) f.alerts_written = 1;
    if (pauses == 3) {
      f.alerts_written = 2;
      f.stop = true;
    }
  };
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  // Nothing while the first alert waits; the entry before the second once the
  // first is written; the last once both are.
  EXPECT_EQ(store.saves, (std::vector<std::string>{"c2", "c3"}));
}

TEST(Keeping, ALoginIsKeptAtOnceWhenItsAlertIsWrittenWhileTheFollowerWaits) {
  FakeStore store;
  Following f({Root("c1", 10), Root("c2", 20), kQuiet}, 1, &store);
  f.handler_keeps_up = true;
  ASSERT_TRUE(f.Open().ok());
  f.Run();
  EXPECT_EQ(store.saves, (std::vector<std::string>{"c1", "c2"}));
}

TEST(Keeping, TheStopWaitsItsLimitForAlertsThenKeepsThePlaceBeforeTheirEntries) {
  FakeStore store;
  Following f({Other("c1"), Root("c2", 20), kQuiet}, 0, &store);
  f.stop = true;
  ASSERT_TRUE(f.Open().ok());
  const auto stopped_at = f.pacing.now;
  f.Run();
  EXPECT_EQ(store.saves, std::vector<std::string>{"c1"});  // the next run shows c2 again
  EXPECT_EQ(f.pacing.now - stopped_at, kStopKeepLimit);
}

}  // namespace
}  // namespace tarnwick::monitor
