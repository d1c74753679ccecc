#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/journal/host_files.h"
#include "internal/monitor/follow/directory_source.h"
#include "internal/monitor/follow/loop.h"
#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"
#include "internal/monitor/recognition/recognition.h"
#include "tests/fake_journal.h"
#include "tests/fake_pacing.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

using test::FakeJournal;
using test::Lent;
using test::Login;
using test::Step;

constexpr uint64_t kOpenedUsec = 1'709'600'702'000'000;

TEST(HostOf, NamesTheHostAsTheCollectorNamesItsFiles) {
  struct Case {
    const char* file;
    const char* key;  // nullptr: no journal file
    const char* name;
  };
  for (const Case& c : std::vector<Case>{
           {"remote-192.0.2.11.journal", "remote-192.0.2.11", "192.0.2.11"},
           {"remote-192.0.2.11@8b1f0c8a9d2e4f6a8b1f0c8a9d2e4f6a-0000000000000001-0005e3a1b2c3d4e5."
            "journal",
            "remote-192.0.2.11", "192.0.2.11"},
           {"remote-web1@0005e3a1b2c3d4e5-1f2e3d4c5b6a7988.journal~", "remote-web1", "web1"},
           {"system.journal", "system", "system"},
           {"user-1000@x.journal", "user-1000", "user-1000"},
           {"remote-.journal", "remote-", "remote-"},
           {"remote-a.journal.new", nullptr, nullptr},
           {".journal", nullptr, nullptr},
           {"@1.journal", nullptr, nullptr},
           {"position", nullptr, nullptr},
       }) {
    const std::optional<journal::HostOfFile> host = journal::HostOf(c.file);
    if (c.key == nullptr) {
      EXPECT_FALSE(host) << c.file;
      continue;
    }
    ASSERT_TRUE(host) << c.file;
    EXPECT_EQ(host->key, c.key) << c.file;
    EXPECT_EQ(host->name, c.name) << c.file;
  }
}

TEST(HostDirectory, TellsTheFilesWrittenToOnceEachInARowAndThatNamesChanged) {
  char dir[] = "/tmp/tarnwick-host-directory-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string a = std::string(dir) + "/remote-a.journal";
  const std::string b = std::string(dir) + "/remote-b.journal";
  for (const std::string& path : {a, b}) std::ofstream(path) << "x";
  std::unique_ptr<journal::HostDirectory> watched;
  bool missing = true;
  ASSERT_TRUE(journal::OpenHostDirectory(dir, &watched, &missing).ok());
  EXPECT_FALSE(missing);
  EXPECT_EQ(watched->Scan().size(), 2u);
  const auto write = [](const std::string& path) { std::ofstream(path, std::ios::app) << "y"; };
  write(a);
  write(a);
  write(b);
  write(a);
  const journal::HostDirectory::Changes& changes = watched->Wait(std::chrono::milliseconds(0));
  EXPECT_EQ(changes.written, (std::vector<std::string_view>{a, b, a}));
  EXPECT_FALSE(changes.names);
  std::ofstream(std::string(dir) + "/remote-c.journal") << "z";
  const journal::HostDirectory::Changes& then = watched->Wait(std::chrono::milliseconds(0));
  EXPECT_TRUE(then.names);
  for (const char* name : {"/remote-a.journal", "/remote-b.journal", "/remote-c.journal"}) {
    unlink((std::string(dir) + name).c_str());
  }
  rmdir(dir);
}

// A directory whose scans and changes the test scripts: each Wait takes the
// next changes (none when the script is done) and moves the clock on by its
// longest wait; the stop flag is set after `stop_after` waits. A wait of no
// time (the loop's look at what came meanwhile) sees nothing new of those.
// Writes at set times come apart: a wait ends at the first within it, and
// takes every one up to then.
class ScriptedDirectory final : public journal::HostDirectory {
 public:
  std::map<std::string, journal::HostFiles> Scan() override { return files; }
  bool Rewatch() override {
    if (remade.empty()) return false;
    files = remade.front();
    remade.pop_front();
    return true;
  }
  const Changes& Wait(std::chrono::milliseconds longest) override {
    last_ = {};
    if (!writes.empty()) {
      if (writes.front().first <= pacing->now + longest) {
        pacing->now = std::max(pacing->now, writes.front().first);
      } else {
        pacing->now += longest;
      }
      for (; !writes.empty() && writes.front().first <= pacing->now; writes.pop_front()) {
        last_.written.push_back(writes.front().second);
      }
      if (pacing->now >= stop_at) stop->store(true);
      return last_;
    }
    if (longest.count() == 0) return last_;
    pacing->now += longest;
    if (on_wait) on_wait();
    if (++waits == stop_after) stop->store(true);
    if (changes.empty()) return last_;
    last_ = changes.front();
    changes.pop_front();
    if (last_.names) files = rescanned.front(), rescanned.pop_front();
    return last_;
  }

  std::map<std::string, journal::HostFiles> files;
  std::deque<Changes> changes;
  std::deque<std::map<std::string, journal::HostFiles>> rescanned;  // what each names change shows
  // The directory made anew, unseen by its watch: what each sweep's look finds.
  std::deque<std::map<std::string, journal::HostFiles>> remade;
  // Files written at set times, in time order, and when the stop comes then.
  std::deque<std::pair<base::Pacing::Clock::time_point, std::string_view>> writes;
  base::Pacing::Clock::time_point stop_at = base::Pacing::Clock::time_point::max();
  test::FakePacing* pacing = nullptr;
  std::atomic<bool>* stop = nullptr;
  int waits = 0;
  int stop_after = 1;
  std::function<void()> on_wait;  // at each wait

 private:
  Changes last_;  // what the last Wait gave
};

// A host's files as a scan finds them: each path a file of its own, the
// same file from scan to scan unless `inode` says otherwise.
journal::HostFiles Files(const std::string& name, const std::vector<std::string>& paths,
                         ino_t inode = 0) {
  journal::HostFiles files{.name = name, .files = {}};
  for (const std::string& path : paths) {
    files.files.push_back(
        {.path = path, .device = 1, .inode = inode + std::hash<std::string>()(path)});
  }
  return files;
}

// For a test whose hosts have no past to learn.
Loop::Learned NothingLearned(const journal::Entry&, const std::string& host) {
  ADD_FAILURE() << host << " has no past to learn";
  return {};
}

// The loop over a scripted directory whose files open as fake journals:
// each open of a set of paths gives the next journal queued for its first
// path, and a path in `unreadable` fails any open that includes it.
class Fleeting {
 public:
  explicit Fleeting(HostStores* stores = nullptr)
      : source(
            "/r",
            [this](std::unique_ptr<journal::HostDirectory>* out, bool* missing) {
              *out = std::move(owned_directory_);
              *missing = directory_missing;
              return base::Status::OK();
            },
            [this](const std::vector<std::string>& paths, std::unique_ptr<journal::Reader>* out) {
              std::string opened;
              for (const std::string& path : paths) {
                if (unreadable.contains(path)) return base::Status::Error("bad message");
                opened += path + " ";
              }
              opens.push_back(opened);
              auto& queue = journals[paths.front()];
              if (queue.empty()) return base::Status::Error("no journal left");
              *out = std::make_unique<Lent>(queue.front().get());
              kept.push_back(std::move(queue.front()));
              queue.pop_front();
              return base::Status::OK();
            },
            stores, &reporter_),
        loop(
            &source, JournalMatches(), &pacing, &reporter_,
            [this](PositionStore* store) {
              return std::make_unique<Progress>(store, &pacing, &reporter_, [] { return 0; });
            },
            nullptr) {
    directory->pacing = &pacing;
    directory->stop = &stop;
  }

  // Queues the journal that the next open of a set starting with `path` gives.
  FakeJournal* AddJournal(const std::string& path, std::deque<Step> script) {
    journals[path].push_back(std::make_unique<FakeJournal>(std::move(script)));
    return journals[path].back().get();
  }

  void Run() {
    ASSERT_TRUE(loop.Open(kOpenedUsec).ok());
    loop.Run(
        stop,
        [this](const journal::Entry& entry, bool, const std::string& host) {
          const std::string message(entry.fields.Find("MESSAGE").value_or(""));
          handled.push_back(host + ": " + message);
          return Handled{.reported = message.starts_with("Accepted")};
        },
        [this](const journal::Entry& entry, const std::string& host) {
          const std::string message(entry.fields.Find("MESSAGE").value_or(""));
          learned.push_back(host + ": " + message);
          return Loop::Learned{.login = message.starts_with("Accepted"),
                               .root = message.find(" for root ") != std::string::npos};
        });
  }
  std::string Log() const { return output_.Log(); }

 private:
  test::RecordingOutput output_;
  Reporter reporter_{&output_};
  std::unique_ptr<ScriptedDirectory> owned_directory_ = std::make_unique<ScriptedDirectory>();

 public:
  ScriptedDirectory* const directory = owned_directory_.get();
  bool directory_missing = false;  // at the open
  test::FakePacing pacing;
  std::atomic<bool> stop{false};
  std::map<std::string, std::deque<std::unique_ptr<FakeJournal>>> journals;
  std::vector<std::unique_ptr<FakeJournal>> kept;  // those opened, alive for the test to look at
  std::set<std::string> unreadable;
  std::vector<std::string> opens;
  std::vector<std::string> handled;
  std::vector<std::string> learned;  // a joining host's past
  DirectorySource source;
  Loop loop;
};

Step Accepted(const std::string& user, const std::string& cursor, uint64_t usec) {
  return {Step::kEntry, Login("Accepted publickey for " + user + " from 192.0.2.7 port 1 ssh2"),
          cursor, usec};
}

TEST(Fleet, EachHostIsReadInItsOwnOrderWhateverItsClockSays) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})},
                        {"remote-b", Files("b", {"/r/remote-b.journal"})}};
  // b's clock is an hour behind a's, and its entry comes after a's: one
  // place for both would pass it over.
  f.AddJournal("/r/remote-a.journal", {Accepted("alice", "s=1;i=1;b=A;m=5;t=9;x=1", 9'000)});
  f.AddJournal("/r/remote-b.journal",
               {{Step::kQuiet}, Accepted("bob", "s=2;i=1;b=B;m=5;t=1;x=2", 1'000)});
  f.directory->stop_after = 3;
  f.Run();
  EXPECT_EQ(f.handled,
            (std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2",
                                      "b: Accepted publickey for bob from 192.0.2.7 port 1 ssh2"}));
  // Hosts there at the start stand at their tails, as the local journal does.
  EXPECT_EQ(f.kept[0]->calls.back(), "seek");
  EXPECT_EQ(f.kept[1]->calls.back(), "seek");
}

TEST(Fleet, AnEntrySentAgainIsHandedOnOnce) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  // The uploader's re-send: the same boot, times and field hash, the
  // collector's next sequence number.
  f.AddJournal("/r/remote-a.journal", {Accepted("root", "s=1;i=1;b=A;m=5;t=9;x=1", 9),
                                       Accepted("root", "s=1;i=2;b=A;m=5;t=9;x=1", 9),
                                       Accepted("root", "s=1;i=3;b=A;m=6;t=10;x=1", 10)});
  f.Run();
  EXPECT_EQ(f.handled.size(), 2u);
}

TEST(Fleet, TheOldestOfAHostsLatestLoginsSentAgainIsStillTold) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  const auto cursor = [](size_t seqnum, size_t login) {
    const std::string n = std::to_string(login);
    return "s=1;i=" + std::to_string(seqnum) + ";b=A;m=" + n + ";t=" + n + ";x=1";
  };
  std::deque<Step> script;
  for (size_t login = 1; login <= kRecentPerHost; ++login) {
    script.push_back(Accepted("root", cursor(login, login), login));
  }
  script.push_back(Accepted("root", cursor(kRecentPerHost + 1, 1), 1));  // the first, again
  f.AddJournal("/r/remote-a.journal", std::move(script));
  f.Run();
  EXPECT_EQ(f.handled.size(), kRecentPerHost);
}

TEST(Fleet, AHostThatComesLaterIsReadFromItsFirstEntryAndANewSetAfterTheOldIsRead) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  // a rotates: its old file, renamed, still holds an entry not read yet,
  // which is read before the new set is taken up.
  const Step dave = Accepted("dave", "s=1;i=8;b=A;m=7;t=7;x=4", 7);
  FakeJournal* first = f.AddJournal("/r/remote-a.journal", {{Step::kQuiet}, dave});
  f.directory->changes = {{.written = {}, .names = true}, {.written = {}, .names = true}};
  f.directory->rescanned = {
      {{"remote-a", Files("a", {"/r/remote-a.journal"})},
       {"remote-c", Files("c", {"/r/remote-c.journal"})}},
      {{"remote-a", Files("a", {"/r/remote-a@1.journal", "/r/remote-a.journal"})},
       {"remote-c", Files("c", {"/r/remote-c.journal"})}}};
  FakeJournal* c = f.AddJournal("/r/remote-c.journal", {Accepted("carol", "c1", 5)});
  FakeJournal* reopened = f.AddJournal("/r/remote-a@1.journal",
                                       {dave, Accepted("alice", "s=1;i=9;b=A;m=8;t=8;x=1", 8)});
  f.directory->stop_after = 4;
  f.Run();
  EXPECT_EQ(c->calls.back(), "seek time");
  EXPECT_EQ(c->sought_usec, 0u);
  EXPECT_EQ(f.opens, (std::vector<std::string>{"/r/remote-a.journal ", "/r/remote-c.journal ",
                                               "/r/remote-a@1.journal /r/remote-a.journal "}));
  EXPECT_EQ(f.handled, (std::vector<std::string>{
                           "c: Accepted publickey for carol from 192.0.2.7 port 1 ssh2",
                           "a: Accepted publickey for dave from 192.0.2.7 port 1 ssh2",
                           "a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"}));
  EXPECT_EQ(reopened->calls[reopened->calls.size() - 1], "seek cursor s=1;i=8;b=A;m=7;t=7;x=4");
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(reopened->closes, 1);  // at the stop
}

TEST(Fleet, AFileThatCannotBeReadIsSaidOnceAndTheHostsOtherFilesAreRead) {
  char dir[] = "/tmp/tarnwick-fleet-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string bad = std::string(dir) + "/remote-a@bad.journal~";
  const std::string z = std::string(dir) + "/remote-z.journal";
  // Gone between the scan and the open (a vacuum): no fault of the file's.
  const std::string gone = std::string(dir) + "/remote-a@gone.journal";
  for (const std::string& path : {bad, z}) std::ofstream(path) << "not a journal";
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {bad, gone, "/r/remote-a.journal"})},
                        {"remote-z", Files("z", {z})}};
  f.unreadable = {bad, gone, z};
  f.AddJournal("/r/remote-a.journal", {});  // opened alone, to tell the bad file
  f.AddJournal("/r/remote-a.journal", {Accepted("alice", "a1", 1)});
  // A later change of a's set opens it again: the bad file is not said again.
  f.directory->changes = {{.written = {}, .names = true}};
  f.directory->rescanned = {
      {{"remote-a", Files("a", {bad, "/r/remote-a@2.journal", "/r/remote-a.journal"})},
       {"remote-z", Files("z", {z})}}};
  f.AddJournal("/r/remote-a@2.journal", {});
  f.directory->stop_after = 3;
  f.Run();
  for (const std::string& path : {bad, z}) unlink(path.c_str());
  rmdir(dir);
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"});
  EXPECT_EQ(f.Log(), "日志文件无法读取, 已跳过: " + bad +
                         ": bad message\n"
                         "日志文件无法读取, 已跳过: " +
                         z + ": bad message\n");
}

TEST(Fleet, AFileReplacedUnderTheSameNameIsANewSetAndTheDirectoryMadeAnewIsFollowed) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  const Step alice = Accepted("alice", "s=1;i=1;b=A;m=5;t=9;x=1", 9);
  // Its old file is read to its end before the new one is taken up.
  FakeJournal* first = f.AddJournal("/r/remote-a.journal", {alice});
  // Another file moved over remote-a.journal: the same name, another inode.
  f.directory->changes = {{.written = {}, .names = true}};
  f.directory->rescanned = {{{"remote-a", Files("a", {"/r/remote-a.journal"}, 1)}}};
  FakeJournal* replaced =
      f.AddJournal("/r/remote-a.journal", {alice, Accepted("bob", "s=1;i=2;b=A;m=6;t=10;x=2", 10)});
  // Then the directory is removed and made anew, which its watch cannot
  // tell: the sweep's look finds it, with a host's file in it.
  f.directory->remade = {{{"remote-a", Files("a", {"/r/remote-a.journal"}, 1)},
                          {"remote-n", Files("n", {"/r/remote-n.journal"})}}};
  f.AddJournal("/r/remote-n.journal", {Accepted("nick", "s=3;i=1;b=N;m=1;t=1;x=3", 1)});
  f.directory->stop_after = 30;  // past the first sweep
  f.Run();
  EXPECT_EQ(f.handled, (std::vector<std::string>{
                           "a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2",
                           "a: Accepted publickey for bob from 192.0.2.7 port 1 ssh2",
                           "n: Accepted publickey for nick from 192.0.2.7 port 1 ssh2"}));
  EXPECT_EQ(first->closes, 1);
  EXPECT_EQ(replaced->calls.back(), "seek cursor s=1;i=1;b=A;m=5;t=9;x=1");
}

TEST(Fleet, AHostThatHidesAnEntryIsStoodAgainOnceItIsQuietNotAtEachWrite) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  // A look landed inside the append of alice's login: libsystemd hides it
  // until the journal is positioned anew, and the writes told of after it
  // find nothing. Once a sweep's second has passed without a write, the
  // host is stood again past its newest entry, once.
  const Step newest = Accepted("bob", "s=1;i=1;b=A;m=4;t=4;x=1", 4);
  FakeJournal* a = f.AddJournal(
      "/r/remote-a.journal",
      {{Step::kQuiet}, {Step::kHidden}, newest, Accepted("alice", "s=1;i=2;b=A;m=5;t=5;x=1", 5)});
  a->tail = Position{"s=1;i=1;b=A;m=4;t=4;x=1", 4, 4};
  for (int i = 0; i < 3; ++i) f.directory->changes.push_back({.written = {"/r/remote-a.journal"}});
  f.directory->stop_after = 30;  // past the second sweep
  const auto start = f.pacing.now;
  base::Pacing::Clock::time_point alice_at{};
  ASSERT_TRUE(f.loop.Open(kOpenedUsec).ok());
  f.loop.Run(
      f.stop,
      [&](const journal::Entry& entry, bool, const std::string& host) {
        f.handled.push_back(host + ": " + std::string(entry.fields.Find("MESSAGE").value_or("")));
        alice_at = f.pacing.now;
        return Handled{.reported = true};
      },
      NothingLearned);
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"});
  // Told of in the first second, quiet in the second.
  EXPECT_GE(alice_at - start, 2 * kSweepInterval);
  EXPECT_LE(alice_at - start, 2 * kSweepInterval + kQuietPause);
  EXPECT_EQ(std::count(a->calls.begin(), a->calls.end(), "seek cursor s=1;i=1;b=A;m=4;t=4;x=1"), 1);
}

TEST(Fleet, AHostThatWritesAllTheTimeIsReadAFewEntriesALookAnotherAtItsWrite) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})},
                        {"remote-b", Files("b", {"/r/remote-b.journal"})}};
  // a writes other programs' lines every 10 ms for a second; b one login
  // half-way through.
  FakeJournal* a = f.AddJournal("/r/remote-a.journal", {});
  f.AddJournal("/r/remote-b.journal",
               {{Step::kQuiet}, Accepted("bob", "s=2;i=1;b=B;m=5;t=5;x=2", 5)});
  const auto start = f.pacing.now;
  const std::chrono::milliseconds bob_written(505);
  for (int ms = 10; ms <= 1000; ms += 10) {
    const auto at = start + std::chrono::milliseconds(ms);
    if (at > start + bob_written &&
        (f.directory->writes.empty() || f.directory->writes.back().first < start + bob_written)) {
      f.directory->writes.push_back({start + bob_written, "/r/remote-b.journal"});
    }
    f.directory->writes.push_back({at, "/r/remote-a.journal"});
  }
  f.directory->stop_at = start + std::chrono::milliseconds(1000);
  base::Pacing::Clock::time_point bob_at{};
  ASSERT_TRUE(f.loop.Open(kOpenedUsec).ok());
  f.loop.Run(
      f.stop,
      [&](const journal::Entry&, bool, const std::string&) {
        bob_at = f.pacing.now;
        return Handled{.reported = true};
      },
      NothingLearned);
  // b is read once the notices that came with its write are in.
  EXPECT_GT(bob_at, start + bob_written);
  EXPECT_LE(bob_at, start + bob_written + DirectorySource::kNoticeSettle);
  // a, told of a hundred writes, is read about once a rest, not at each.
  const int rests = static_cast<int>(std::chrono::milliseconds(1000) / DirectorySource::kHostRest);
  EXPECT_GE(a->nexts, rests / 2);
  EXPECT_LE(a->nexts, rests + 2);
}

TEST(Fleet, AHostWhoseReadFailsWaitsASecondWhileTheOthersAreRead) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})},
                        {"remote-b", Files("b", {"/r/remote-b.journal"})}};
  // a's reads fail for good; both hosts write every 100 ms.
  std::deque<Step> failing(100, Step{Step::kNextFails});
  f.AddJournal("/r/remote-a.journal", failing);
  std::deque<Step> busy;
  for (int i = 0; i < 20; ++i) {
    const std::string n = std::to_string(i);
    busy.push_back(Accepted("bob", "s=2;i=" + n + ";b=B;m=" + n + ";t=1;x=2", 1));
    busy.push_back({Step::kQuiet});
    f.directory->changes.push_back({.written = {"/r/remote-a.journal", "/r/remote-b.journal"}});
  }
  f.AddJournal("/r/remote-b.journal", busy);
  f.directory->stop_after = 25;  // some 2.5 s
  f.Run();
  // b's every login; a's failure said once a second, not at each of its writes.
  EXPECT_EQ(f.handled.size(), 20u);
  const std::string line = "读取日志错误: next broke\n";
  std::string log = f.Log();
  int said = 0;
  for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++said;
  EXPECT_GE(said, 2);
  EXPECT_LE(said, 4);
}

TEST(Fleet, ADirectoryNotThereYetIsWaitedForAndFollowedOnceItIs) {
  Fleeting f;
  f.directory_missing = true;
  // Made by the first upload, after the start: a sweep's look finds it.
  f.directory->remade = {{{"remote-a", Files("a", {"/r/remote-a.journal"})}}};
  f.AddJournal("/r/remote-a.journal", {Accepted("alice", "s=1;i=1;b=A;m=5;t=9;x=1", 9)});
  f.directory->stop_after = 15;
  f.Run();
  EXPECT_EQ(f.Log(), "日志目录尚不存在, 等待其出现: /r\n");
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"});
  EXPECT_EQ(f.kept[0]->calls.back(), "seek time");  // a host that came later: from its head
}

TEST(Fleet, AHostWhoseFilesAreAllGoneIsReadToItsEndAndClosed) {
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})},
                        {"remote-b", Files("b", {"/r/remote-b.journal"})}};
  // What it still holds is read before it is closed.
  FakeJournal* a =
      f.AddJournal("/r/remote-a.journal", {Accepted("alice", "s=1;i=1;b=A;m=5;t=9;x=1", 9)});
  FakeJournal* b = f.AddJournal("/r/remote-b.journal", {});
  // a's files are vacuumed, all of them.
  f.directory->changes = {{.written = {}, .names = true}};
  f.directory->rescanned = {{{"remote-b", Files("b", {"/r/remote-b.journal"})}}};
  int a_closes_while_running = -1;
  f.directory->on_wait = [&] {
    if (f.directory->waits == 2) a_closes_while_running = a->closes;
  };
  f.directory->stop_after = 3;
  f.Run();
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"});
  EXPECT_EQ(a_closes_while_running, 1);  // not at the stop, which closed b
  EXPECT_EQ(a->closes, 1);
  EXPECT_EQ(b->closes, 1);
}

TEST(Fleet, AFileThatCouldNotBeReadIsTriedAgainAndReadOnceItCanBe) {
  char dir[] = "/tmp/tarnwick-fleet-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string locked = std::string(dir) + "/remote-a.journal";
  std::ofstream(locked) << "a journal";
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {locked})}};
  f.unreadable = {locked};
  // Logged after its file came (whose birth the file system keeps): new.
  const uint64_t later = static_cast<uint64_t>(time(nullptr) + 5) * 1'000'000;
  f.AddJournal(locked, {Accepted("alice", "s=1;i=1;b=A;m=5;t=9;x=1", later)});
  // It becomes readable (a chmod, a descriptor freed) a second later.
  int waits = 0;
  f.pacing.on_pause = [&] {};
  f.directory->on_wait = [&] {
    if (++waits == 10) f.unreadable.clear();
  };
  f.directory->stop_after = 10 * (kUnreadableRetrySweeps + 2);
  f.Run();
  unlink(locked.c_str());
  rmdir(dir);
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2"});
  EXPECT_EQ(f.Log(), "日志文件无法读取, 已跳过: " + locked + ": bad message\n");  // once
}

// Each host's place in memory; a host named in `unreadable` has one that
// cannot be read.
struct FakeHostStores final : HostStores {
  struct Store final : PositionStore {
    explicit Store(bool is_broken) : broken(is_broken) {}
    base::Status Load(std::optional<Position>* out) override {
      if (broken) return base::Status::Error("not a saved position: x");
      *out = saved;
      return base::Status::OK();
    }
    base::Status Save(const Position& position) override {
      saved = position;
      return base::Status::OK();
    }
    bool broken;
    std::optional<Position> saved;
  };
  std::unique_ptr<PositionStore> HostStore(std::string_view key, base::Status*) override {
    auto store = std::make_unique<Store>(unreadable.contains(std::string(key)));
    if (const auto it = saved.find(std::string(key)); it != saved.end()) store->saved = it->second;
    return store;
  }
  bool KeptHosts() override { return true; }
  std::set<std::string> unreadable;
  std::map<std::string, Position> saved;  // what a last run kept, by host
};

TEST(Fleet, AHostWhosePlaceCannotBeReadIsFollowedFromItsNewestEntryAsTheWarningSays) {
  FakeHostStores stores;
  stores.unreadable = {"remote-a"};
  Fleeting f(&stores);
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  // Came while the daemon was down (places were kept here before): without
  // a place it would be read from its head.
  FakeJournal* a = f.AddJournal("/r/remote-a.journal", {});
  f.Run();
  EXPECT_EQ(a->calls.back(), "seek");
  EXPECT_EQ(f.Log(), "读取保存的日志位置失败, 从日志末尾开始: not a saved position: x\n");
}

TEST(Fleet, EntriesSentAgainAcrossARestartAreToldByTheirPlaceInTheHostsOwnOrder) {
  FakeHostStores stores;
  // The last run kept host a's place at its login of boot A, 5 s in.
  stores.saved["remote-a"] = Position{"s=1;i=5;b=A;m=5;t=5;x=5", 5, 5};
  Fleeting f(&stores);
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  // After the collector came back, the uploader sends again what it had not
  // acknowledged: logins of boot A before the place, and the place's own.
  f.AddJournal("/r/remote-a.journal",
               {Accepted("root", "s=1;i=5;b=A;m=5;t=5;x=5", 5),    // the place itself
                Accepted("root", "s=1;i=6;b=A;m=3;t=3;x=3", 3),    // sent again
                Accepted("root", "s=1;i=7;b=A;m=4;t=4;x=4", 4),    // sent again
                Accepted("root", "s=1;i=8;b=A;m=5;t=5;x=5", 5),    // the place, sent again
                Accepted("alice", "s=1;i=9;b=A;m=6;t=6;x=6", 6),   // new
                Accepted("root", "s=1;i=10;b=A;m=4;t=4;x=4", 4),   // sent again, after it
                Accepted("bob", "s=1;i=11;b=B;m=1;t=7;x=7", 7)});  // the host rebooted: new
  f.Run();
  EXPECT_EQ(f.handled,
            (std::vector<std::string>{"a: Accepted publickey for alice from 192.0.2.7 port 1 ssh2",
                                      "a: Accepted publickey for bob from 192.0.2.7 port 1 ssh2"}));
}

TEST(Fleet, AHostThatJoinsHasItsPastLearnedAndSaidInOneLineAndWhatItLogsAfterShown) {
  char dir[] = "/tmp/tarnwick-fleet-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/remote-n.journal";
  std::ofstream(file) << "a journal";  // born now: the host joins now
  const uint64_t now = static_cast<uint64_t>(time(nullptr)) * 1'000'000;
  const uint64_t day = 86'400'000'000;
  Fleeting f;
  f.directory->files = {{"remote-a", Files("a", {"/r/remote-a.journal"})}};
  f.AddJournal("/r/remote-a.journal", {});
  f.directory->changes = {{.written = {}, .names = true}};
  f.directory->rescanned = {
      {{"remote-a", Files("a", {"/r/remote-a.journal"})}, {"remote-n", Files("n", {file})}}};
  // Its journal of months before, uploaded at its first contact; then a
  // login after it joined.
  f.AddJournal(file, {Accepted("root", "s=1;i=1;b=N;m=1;t=1;x=1", now - 60 * day),
                      Accepted("alice", "s=1;i=2;b=N;m=2;t=2;x=2", now - 30 * day),
                      Accepted("root", "s=1;i=3;b=N;m=3;t=3;x=3", now - day),
                      Accepted("bob", "s=1;i=4;b=N;m=4;t=4;x=4", now + 5'000'000)});
  f.directory->stop_after = 3;
  f.Run();
  unlink(file.c_str());
  rmdir(dir);
  EXPECT_EQ(f.learned.size(), 3u);
  EXPECT_EQ(f.handled,
            std::vector<std::string>{"n: Accepted publickey for bob from 192.0.2.7 port 1 ssh2"});
  std::string from, to;
  base::AppendCardTime(&from, base::StoredTime(now - 60 * day));
  base::AppendCardTime(&to, base::StoredTime(now - day));
  EXPECT_EQ(f.Log(),
            "主机n加入前的3次SSH登录(其中root登录2次, " + from + "至" + to + ")已学习, 不告警\n");
}

}  // namespace
}  // namespace tarnwick::monitor
