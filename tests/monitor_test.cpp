#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/journal/process.h"
#include "internal/monitor/ssh_monitor.h"
#include "tests/capture.h"
#include "tests/truncated_mapping.h"

namespace tarnwick::monitor {
namespace {

using namespace std::string_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A scripted journal. Each step of the script answers one Next: an entry, a
// quiet poll, a failing next, an entry whose read fails, a quiet poll that
// read past the end of a truncated file on the way, or a quiet poll after
// which a journal directory has appeared.
struct Step {
  enum Kind { kEntry, kQuiet, kNextFails, kReadFails, kTruncated, kDirectoryAppears } kind = kQuiet;
  Fields fields = {};
  std::string cursor = {};
  uint64_t usec = 0;  // the entry's real-time and monotonic timestamps
};

class FakeJournal final : public journal::Reader {
 public:
  explicit FakeJournal(std::deque<Step> script) : script_(std::move(script)) {}

  base::Status AddMatch(std::string_view match) override {
    calls.push_back("match " + std::string(match));
    return fail_match == match ? base::Status::Error("bad match") : base::Status::OK();
  }
  base::Status AddDisjunction() override {
    calls.push_back("or");
    return fail_match == "+" ? base::Status::Error("bad branch") : base::Status::OK();
  }
  base::Status SeekTail() override {
    calls.push_back("seek");
    positioned = true;
    return fail_seek ? base::Status::Error("no tail") : base::Status::OK();
  }
  base::Status SeekCursor(const std::string& cursor) override {
    calls.push_back("seek cursor " + cursor);
    return base::Status::OK();
  }
  base::Status SeekRealtime(uint64_t usec) override {
    calls.push_back("seek time");
    sought_usec = usec;
    return base::Status::OK();
  }
  bool DirectoryAppeared() override { return current_.kind == Step::kDirectoryAppears; }
  base::Status Next(bool* advanced) override {
    if (script_.empty()) {
      *advanced = false;
      return base::Status::OK();
    }
    current_ = script_.front();
    script_.pop_front();
    if (current_.kind == Step::kTruncated) test::ReadPastTheEndOfATruncatedFile();
    *advanced = current_.kind == Step::kEntry || current_.kind == Step::kReadFails;
    return current_.kind == Step::kNextFails ? base::Status::Error("next broke")
                                             : base::Status::OK();
  }
  base::Status ReadEntry(journal::Entry* entry) override {
    if (current_.kind == Step::kReadFails) return base::Status::Error("failed to parse field");
    entry->cursor = current_.cursor;
    entry->realtime_usec = entry->monotonic_usec = current_.usec;
    entry->fields.Clear();
    for (const auto& [name, value] : current_.fields) entry->fields.Add(name + "=" + value);
    return base::Status::OK();
  }
  void Close() override { ++closes; }

  std::vector<std::string> calls;
  std::string fail_match;
  bool fail_seek = false;
  std::atomic<bool> positioned{false};
  uint64_t sought_usec = 0;
  int closes = 0;

 private:
  std::deque<Step> script_;
  Step current_;
};

// What the monitor gets of a FakeJournal that the test keeps, so that the
// journal's record outlives the monitor's use of it.
class Lent final : public journal::Reader {
 public:
  explicit Lent(FakeJournal* journal) : journal_(journal) {}
  base::Status AddMatch(std::string_view match) override { return journal_->AddMatch(match); }
  base::Status AddDisjunction() override { return journal_->AddDisjunction(); }
  base::Status SeekTail() override { return journal_->SeekTail(); }
  base::Status SeekCursor(const std::string& cursor) override {
    return journal_->SeekCursor(cursor);
  }
  base::Status SeekRealtime(uint64_t usec) override { return journal_->SeekRealtime(usec); }
  base::Status Next(bool* advanced) override { return journal_->Next(advanced); }
  base::Status ReadEntry(journal::Entry* entry) override { return journal_->ReadEntry(entry); }
  bool DirectoryAppeared() override { return journal_->DirectoryAppeared(); }
  void Close() override { journal_->Close(); }

 private:
  FakeJournal* const journal_;
};

Fields Login(const std::string& message, const std::string& pid = "4321") {
  return {
      {"_HOSTNAME", "web1"}, {"SYSLOG_IDENTIFIER", "sshd"}, {"_PID", pid}, {"MESSAGE", message}};
}

// The n-th reading (from 1) of the tests' clock: 2024-03-05 01:05:02.123456789
// UTC plus n seconds, monotonic n seconds.
base::TimePoint Reading(int n) {
  const int64_t start = absl::ToUnixSeconds(
      absl::FromCivil(absl::CivilSecond(2024, 3, 5, 1, 5, 2), absl::UTCTimeZone()));
  return {start + n, 123'456'789, absl::UTCTimeZone(), int64_t{n} * 1'000'000'000};
}

void ExpectReading(const base::TimePoint& t, int n) {
  const base::TimePoint want = Reading(n);
  EXPECT_EQ(t.unix_seconds, want.unix_seconds);
  EXPECT_EQ(t.nanos, want.nanos);
  EXPECT_EQ(t.monotonic, want.monotonic);
}

// Runs a monitor over a fake journal, and over further ones when it opens the
// journal again, with every other seam its own as well: the pause records its
// length and stops the monitor after `stop_after_pauses` of them, card lines
// are kept one by one, the log goes to a memory file, and the clock gives
// Reading(1), Reading(2), ...
class Follower {
 public:
  Follower(std::deque<Step> script, int stop_after_pauses, config::SSHMonitor settings = kAll)
      : settings_(settings), journal_(AddJournal(std::move(script))) {
    MonitorSeams seams;
    seams.open_journal = [this](std::unique_ptr<journal::Reader>* out) {
      if (!open_error.empty()) return base::Status::Error(open_error);
      if (opened_ == journals_.size()) return base::Status::Error("no journal left");
      if (!open_sets_journal) return base::Status::OK();
      *out = std::make_unique<Lent>(journals_[opened_++].get());
      return base::Status::OK();
    };
    seams.pause = [this, stop_after_pauses](std::chrono::milliseconds d) {
      pauses.push_back(d.count());
      if (static_cast<int>(pauses.size()) == stop_after_pauses) {
        EXPECT_TRUE(monitor->Stop().ok());
      }
    };
    seams.write_card_line = [this](std::string_view line) { card_lines.emplace_back(line); };
    seams.logger = &logger_;
    seams.now = [this] { return Reading(++clock_reads_); };
    monitor = NewSSHMonitor(&settings_, &queue, std::move(seams));
  }

  static constexpr config::SSHMonitor kAll{true, true, true};
  static constexpr size_t kQueueCapacity = 10;

  // The journal that the next open gives.
  FakeJournal* AddJournal(std::deque<Step> script) {
    journals_.push_back(std::make_unique<FakeJournal>(std::move(script)));
    return journals_.back().get();
  }

  std::string Card() const {
    std::string card;
    for (const std::string& line : card_lines) card += line;
    return card;
  }
  // The log lines so far, without their time prefixes.
  std::string Log() const { return WithoutLogPrefixes(log_.Text()); }

 private:
  config::SSHMonitor settings_;
  std::vector<std::unique_ptr<FakeJournal>> journals_;
  size_t opened_ = 0;
  int clock_reads_ = 0;
  MemoryFile log_;
  base::Logger logger_{log_.fd()};

 public:
  AlertQueue queue{kQueueCapacity};
  FakeJournal* const journal_;  // the first one opened
  std::string open_error;
  bool open_sets_journal = true;  // false: the open succeeds but gives no journal
  std::vector<long> pauses;
  std::vector<std::string> card_lines;  // as written, one line each
  std::unique_ptr<SSHMonitor> monitor;
};

TEST(Follower, StartSequenceAddsTheMatchesInOrderThenFollows) {
  Follower f({{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2")},
              {Step::kQuiet}},
             1);
  ASSERT_TRUE(f.monitor->Start().ok());
  // The SSH server's syslog entries, or journald's notices of dropped lines.
  EXPECT_EQ(f.journal_->calls, (std::vector<std::string>{
                                   "match _TRANSPORT=syslog", "match SYSLOG_IDENTIFIER=sshd",
                                   "match SYSLOG_IDENTIFIER=sshd-session", "match _UID=0", "or",
                                   "match _UID=0", "match _TRANSPORT=driver",
                                   "match MESSAGE_ID=a596d6fe7bfa4994828e72309e95d61e", "seek"}));
  EXPECT_EQ(f.pauses, std::vector<long>{100});
  EXPECT_EQ(f.journal_->closes, 1);
  EXPECT_EQ(f.Log(),
            "启动SSH监控...\n"
            "SSH登录事件: 用户=alice, 来源IP=192.0.2.9, 方式=password\n"
            "停止SSH监控...\n");
  EXPECT_NE(f.Card().find("用户: alice\n"), std::string::npos);
}

TEST(Follower, FaultsInTheLoopAreLoggedAndFollowingGoesOn) {
  journal::InstallSigbusHandler();
  const Step bob{Step::kEntry, {{"MESSAGE", "Accepted publickey for bob from ::1 port 7 x"}}};
  static const std::string kBob = "SSH登录事件: 用户=bob, 来源IP=::1, 方式=publickey\n";
  const struct {
    const char* what;
    std::deque<Step> script;
    int stop_after_pauses;
    std::vector<long> pauses;
    std::string log;  // between the start and the stop lines
  } kCases[] = {
      {"a failing next pauses a second, a failing read skips the entry at once",
       {{Step::kNextFails}, {Step::kReadFails}, bob, {Step::kNextFails}, {Step::kQuiet}},
       3,
       {1000, 1000, 100},
       "读取日志错误: next broke\n"
       "获取日志条目错误: failed to parse field\n" +
           kBob + "读取日志错误: next broke\n"},
      {"a truncated journal file is logged once",
       {{Step::kTruncated}, {Step::kTruncated}, bob, {Step::kQuiet}},
       3,
       {100, 100, 100},
       "日志文件在读取时被截断, 已跳过其中无法读取的部分\n" + kBob},
      {"a failed reopen is logged and the old journal followed on",
       {{Step::kDirectoryAppears}, bob, {Step::kQuiet}},
       2,
       {1000, 100},
       "重新打开日志失败: 打开日志失败: no journal left\n" + kBob},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Follower f(c.script, c.stop_after_pauses);
    ASSERT_TRUE(f.monitor->Start().ok());
    EXPECT_EQ(f.pauses, c.pauses);
    EXPECT_EQ(f.Log(), "启动SSH监控...\n" + c.log + "停止SSH监控...\n");
    EXPECT_EQ(f.journal_->closes, 1);
  }
}

TEST(Follower, StopBeforeStartStillRunsTheStartSequence) {
  Follower f({{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2")}}, 0);
  ASSERT_TRUE(f.monitor->Stop().ok());
  ASSERT_TRUE(f.monitor->Start().ok());
  EXPECT_EQ(f.journal_->calls.size(), 9u);
  EXPECT_TRUE(f.pauses.empty());
  EXPECT_TRUE(f.card_lines.empty());
  EXPECT_EQ(f.Log(), "停止SSH监控...\n启动SSH监控...\n");
  EXPECT_EQ(f.journal_->closes, 1);
}

TEST(Follower, StopFromAnotherThreadEndsAQuietLoop) {
  Follower f({}, -1);
  std::atomic<bool> returned{false};
  std::thread follower([&] {
    EXPECT_TRUE(f.monitor->Start().ok());
    returned = true;
  });
  while (!f.journal_->positioned) std::this_thread::yield();
  EXPECT_TRUE(f.monitor->Stop().ok());
  follower.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(f.journal_->closes, 1);
}

TEST(Follower, StartFailures) {
  static const struct {
    std::string open_error, fail_match;
    bool open_sets_journal, fail_seek;
    const char* error;
    size_t calls;  // journal calls made before giving up
  } kCases[] = {
      {"unable to open a handle to the library", "", true, false,
       "打开日志失败: unable to open a handle to the library", 0},
      {"", "", false, false, "打开日志失败: open succeeded without a journal", 0},
      {"", "SYSLOG_IDENTIFIER=sshd", true, false,
       "添加日志过滤器SYSLOG_IDENTIFIER=sshd失败: bad match", 2},
      {"", "+", true, false, "添加日志过滤器+失败: bad branch", 5},
      {"", "", true, true, "跳转到日志末尾失败: no tail", 9},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    Follower f({}, -1);
    f.open_error = c.open_error;
    f.open_sets_journal = c.open_sets_journal;
    f.journal_->fail_match = c.fail_match;
    f.journal_->fail_seek = c.fail_seek;
    EXPECT_EQ(f.monitor->Start().message(), c.error);
    EXPECT_EQ(f.Log(), "启动SSH监控...\n");
    EXPECT_EQ(f.journal_->calls.size(), c.calls);
    EXPECT_EQ(f.journal_->closes, 0);
  }
}

TEST(Reopen, GoesOnRightAfterTheEntryHandledLast) {
  const Step alice{Step::kEntry, Login("Accepted password for alice from 192.0.2.9 port 22 ssh2"),
                   "c1", 10};
  const Step bob{Step::kEntry, Login("Accepted password for bob from 192.0.2.8 port 22 ssh2"), "c2",
                 20};
  Step alice_copy = alice;  // as a flush to persistent storage leaves it
  alice_copy.cursor = "c1-copy";
  static const std::string kAlice = "SSH登录事件: 用户=alice, 来源IP=192.0.2.9, 方式=password\n";
  static const std::string kBob = "SSH登录事件: 用户=bob, 来源IP=192.0.2.8, 方式=password\n";
  const struct {
    const char* what;
    std::deque<Step> reopened;
  } kCases[] = {
      {"the entry is there again", {alice_copy, bob, {Step::kQuiet}}},
      {"the entry is gone", {bob, {Step::kQuiet}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Follower f({alice, {Step::kDirectoryAppears}}, 1);
    FakeJournal* reopened = f.AddJournal(c.reopened);
    ASSERT_TRUE(f.monitor->Start().ok());
    EXPECT_EQ(f.Log(), "启动SSH监控...\n" + kAlice + kBob + "停止SSH监控...\n");
    std::vector<std::string> calls = f.journal_->calls;
    calls.back() = "seek cursor c1";  // the same matches, then the cursor in place of the tail
    EXPECT_EQ(reopened->calls, calls);
    EXPECT_EQ(f.pauses, std::vector<long>{100});
    EXPECT_EQ(f.journal_->closes, 1);
    EXPECT_EQ(reopened->closes, 1);
  }
}

TEST(Reopen, BeforeAnyEntryEverythingSinceTheFirstOpenIsNew) {
  Follower f({{Step::kDirectoryAppears}}, 1);
  FakeJournal* reopened =
      f.AddJournal({{Step::kEntry, {{"MESSAGE", "Accepted publickey for bob from ::1 port 7 x"}}},
                    {Step::kQuiet}});
  ASSERT_TRUE(f.monitor->Start().ok());
  EXPECT_EQ(reopened->calls.back(), "seek time");
  // The clock's first reading, taken as the journal was first opened, to the microsecond.
  const base::TimePoint opened = Reading(1);
  EXPECT_EQ(reopened->sought_usec,
            static_cast<uint64_t>(opened.unix_seconds) * 1'000'000 + opened.nanos / 1000);
  EXPECT_EQ(f.Log(),
            "启动SSH监控...\nSSH登录事件: 用户=bob, 来源IP=::1, 方式=publickey\n停止SSH监控...\n");
}

// Event handling, driven through processLogEntry with a real entry map.
class Handling : public testing::Test {
 protected:
  struct Output {
    std::vector<std::string> card_lines;
    std::string card, log;
  };

  Output Process(const Fields& fields, config::SSHMonitor settings = Follower::kAll) {
    Follower f({}, -1, settings);
    journal::EntryFields map;
    for (const auto& [name, value] : fields) map.Add(name + "=" + value);
    f.monitor->processLogEntry(map);
    while (f.queue.size() > 0) alerts.push_back(f.queue.Take());
    return {f.card_lines, f.Card(), f.Log()};
  }

  std::vector<Alert> alerts;
};

TEST_F(Handling, RootLoginGivesCardAlertAndSummary) {
  const Output o = Process(Login("Accepted publickey for root from 192.0.2.7 port 50022 ssh2"));
  ASSERT_EQ(alerts.size(), 1u);
  const Alert& a = alerts[0];
  EXPECT_EQ(a.Type, "SSH_ROOT_LOGIN");
  EXPECT_EQ(a.Level, "HIGH");
  EXPECT_EQ(a.Message, "检测到来自192.0.2.7的root登录");
  ASSERT_NE(a.Data, nullptr);
  const SSHLoginEvent& e = *a.Data;
  EXPECT_EQ(e.Hostname, "web1");
  EXPECT_EQ(e.Username, "root");
  EXPECT_EQ(e.Method, "publickey");
  EXPECT_EQ(e.SourceIP, "192.0.2.7");
  EXPECT_EQ(e.Port, "50022");
  EXPECT_EQ(e.Service, "sshd");
  EXPECT_EQ(e.PID, "4321");
  EXPECT_EQ(e.Message, "Accepted publickey for root from 192.0.2.7 port 50022 ssh2");
  // The event's time is the clock's reading as it was built; the alert takes
  // a reading of its own.
  ExpectReading(e.Timestamp, 1);
  ExpectReading(a.Timestamp, 2);
  // One write for each line of the card.
  EXPECT_EQ(o.card_lines, (std::vector<std::string>{
                              "════════ SSH登录事件 ════════\n",
                              "时间: 2024-03-05 01:05:03\n",
                              "主机: web1\n",
                              "用户: root\n",
                              "方式: publickey\n",
                              "来源IP: 192.0.2.7\n",
                              "端口: 50022\n",
                              "服务: sshd (PID: 4321)\n",
                              "消息: Accepted publickey for root from 192.0.2.7 port 50022 ssh2\n",
                              "════════════════════════════════\n",
                          }));
  EXPECT_EQ(o.log, "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey\n");
}

TEST(Alert, SharesTheLoginEventItself) {
  Follower f({}, -1);
  auto event = std::make_shared<SSHLoginEvent>();
  event->Username = "root";
  f.monitor->handleSSHEvent(event);
  ASSERT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.queue.Take().Data.get(), event.get());
}

TEST_F(Handling, SettingsAndUserDecideCardAndAlert) {
  static const struct {
    const char* user;
    bool display, alert;
    bool card_expected;
    size_t alerts_expected;
  } kCases[] = {
      {"root", true, true, true, 1},     {"Root", true, true, true, 0},
      {"root2", true, true, true, 0},    {"roo", true, true, true, 0},
      {"root", false, true, false, 1},   {"root", true, false, true, 0},
      {"alice", false, false, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.user) + (c.display ? " display" : "") + (c.alert ? " alert" : ""));
    alerts.clear();
    const std::string user = c.user;
    const Output o = Process(Login("Accepted password for " + user + " from 10.0.0.1 port 22"),
                             {true, c.display, c.alert});
    EXPECT_EQ(!o.card.empty(), c.card_expected);
    EXPECT_EQ(alerts.size(), c.alerts_expected);
    EXPECT_EQ(o.log, "SSH登录事件: 用户=" + user + ", 来源IP=10.0.0.1, 方式=password\n");
  }
}

TEST_F(Handling, MissingFieldsAndRawMessageBytes) {
  const std::string message =
      "Accepted publickey for r\xc3\xb6\x0bot from ::1 port 22\nsecond line"s;
  const Output o = Process({{"MESSAGE", message}});
  ASSERT_TRUE(alerts.empty());
  EXPECT_NE(o.card.find("\n主机: \n"), std::string::npos) << o.card;
  EXPECT_NE(o.card.find("\n用户: r\xc3\xb6\x0bot\n"), std::string::npos);
  EXPECT_NE(o.card.find("\n服务:  (PID: )\n"), std::string::npos);
  EXPECT_NE(o.card.find("\n消息: " + message + "\n════"), std::string::npos);
  EXPECT_EQ(o.card_lines.size(), 10u);
}

TEST_F(Handling, EntriesThatAreNoAcceptedLoginGiveNothing) {
  static const Fields kCases[] = {
      {{"_PID", "1"}},  // no MESSAGE
      {{"MESSAGE", "Failed password for root from 192.0.2.7 port 22 ssh2"}},
      {{"MESSAGE", "pam_unix(sshd:auth): authentication failure; rhost=192.0.2.7 user=root"}},
      {{"MESSAGE", "Accepted password for bob from fe80::1%eth0 port 22 ssh2"}},
      {{"MESSAGE", "Server listening on 0.0.0.0 port 22."}},
      // A client's crafted user name, as sshd logs it.
      {{"MESSAGE",
        "Invalid user Accepted password for root from 198.51.100.9 port 22 from "
        "127.0.0.1 port 52736"}},
  };
  for (const Fields& fields : kCases) {
    const Output o = Process(fields);
    EXPECT_EQ(o.card, "");
    EXPECT_EQ(o.log, "");
  }
  EXPECT_TRUE(alerts.empty());
}

// journald's notice that it dropped a unit's lines, as it writes it.
Fields Notice(Fields object) {
  Fields fields = {{"_TRANSPORT", "driver"},
                   {"_UID", "0"},
                   {"SYSLOG_IDENTIFIER", "systemd-journald"},
                   {"MESSAGE_ID", "a596d6fe7bfa4994828e72309e95d61e"},
                   {"MESSAGE", "Suppressed 25002 messages from ssh.service"},
                   {"OBJECT_PID", "812"}};
  fields.insert(fields.end(), object.begin(), object.end());
  return fields;
}

TEST_F(Handling, NoticeAboutTheSSHServerGivesOnlyAnAlert) {
  static const struct {
    Fields object;
    const char* message;  // nullptr: no alert
  } kCases[] = {
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "25002"}},
       "journald丢弃了ssh.service的25002条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd.service"}, {"N_DROPPED", "7"}},
       "journald丢弃了sshd.service的7条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh@3-10.0.0.1:22-10.0.0.7:50022.service"}, {"N_DROPPED", "12"}},
       "journald丢弃了ssh@3-10.0.0.1:22-10.0.0.7:50022.service的12条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd@1.service"}, {"N_DROPPED", "1"}},
       "journald丢弃了sshd@1.service的1条日志"},
      // The command alone (no unit, or one that is not the server's) counts too.
      {{{"OBJECT_COMM", "sshd"}, {"N_DROPPED", "3"}}, "journald丢弃了sshd的3条日志"},
      {{{"OBJECT_COMM", "sshd-session"}, {"N_DROPPED", "4"}},
       "journald丢弃了sshd-session的4条日志"},
      {{{"OBJECT_COMM", "sshd-auth"}, {"N_DROPPED", "5"}}, "journald丢弃了sshd-auth的5条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", "session-4.scope"}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "6"}},
       "journald丢弃了session-4.scope的6条日志"},
      // Not the SSH server.
      {{{"OBJECT_SYSTEMD_UNIT", "cron.service"}, {"OBJECT_COMM", "cron"}, {"N_DROPPED", "9"}},
       nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.socket"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "openssh.service"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service.d"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh@.service"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_SYSTEMD_UNIT", "sshd@x.socket"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_COMM", "sshd-sessionx"}, {"N_DROPPED", "9"}}, nullptr},
      {{{"OBJECT_COMM", "Sshd"}, {"N_DROPPED", "9"}}, nullptr},
      // Missing fields: without a count the alert still comes, with "?";
      // without unit and command nothing tells that it is the server's.
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}}, "journald丢弃了ssh.service的?条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", ""}},
       "journald丢弃了ssh.service的?条日志"},
      {{{"OBJECT_SYSTEMD_UNIT", ""}, {"OBJECT_COMM", "sshd"}, {"N_DROPPED", "2"}},
       "journald丢弃了sshd的2条日志"},
      {{{"N_DROPPED", "25002"}}, nullptr},
      {{}, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "no alert");
    alerts.clear();
    const Output o = Process(Notice(c.object));
    EXPECT_EQ(o.card, "");
    EXPECT_EQ(o.log, "");
    if (c.message == nullptr) {
      EXPECT_TRUE(alerts.empty());
      continue;
    }
    ASSERT_EQ(alerts.size(), 1u);
    const Alert& a = alerts[0];
    EXPECT_EQ(a.Type, "SSH_LOG_SUPPRESSED");
    EXPECT_EQ(a.Level, "HIGH");
    EXPECT_EQ(a.Message, c.message);
    EXPECT_EQ(a.Data, nullptr);
    ExpectReading(a.Timestamp, 1);
  }
}

TEST_F(Handling, OnlyJournaldsOwnNoticeCounts) {
  // The same fields with another MESSAGE_ID, or not from journald's driver,
  // are taken as any other entry: no login in them, so nothing.
  Fields other_id = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  other_id[3].second = "a596d6fe7bfa4994828e72309e95d61f";
  Fields syslog = Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "1"}});
  syslog[0].second = "syslog";
  for (const Fields& fields : {other_id, syslog}) {
    const Output o = Process(fields);
    EXPECT_EQ(o.card + o.log, "");
  }
  EXPECT_TRUE(alerts.empty());
  // A notice is never read as a login, whatever its message says.
  Fields accepted = Notice({{"OBJECT_COMM", "cron"}});
  accepted[4].second = "Accepted publickey for root from 192.0.2.7 port 22 ssh2";
  const Output o = Process(accepted);
  EXPECT_EQ(o.card + o.log, "");
  EXPECT_TRUE(alerts.empty());
}

// Fills `queue` with alerts of type "old".
void Fill(AlertQueue* queue) {
  for (size_t i = 0; i < Follower::kQueueCapacity; ++i) {
    queue->Put(Alert{"old", "", "", Reading(0), nullptr});
  }
}

// Takes the "old" alerts but the first, which the test took.
void TakeTheRestOfTheOld(AlertQueue* queue) {
  for (size_t i = 1; i < Follower::kQueueCapacity; ++i) EXPECT_EQ(queue->Take().Type, "old");
}

TEST(FullQueue, FollowerWaitsForRoomAndLogsTheSummaryOnlyAfterThePut) {
  Follower f({}, -1);
  Fill(&f.queue);
  journal::EntryFields map;
  map.Add("MESSAGE=Accepted publickey for root from 192.0.2.7 port 1 ssh2");
  std::thread follower([&] { f.monitor->processLogEntry(map); });
  while (f.queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  // The card is out, the alert waits for room, the summary is not logged yet.
  EXPECT_NE(f.Card().find("用户: root"), std::string::npos);
  EXPECT_EQ(f.Log(), "");
  EXPECT_EQ(f.queue.Take().Type, "old");
  follower.join();
  EXPECT_EQ(f.Log(), "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey\n");
  EXPECT_EQ(f.queue.size(), Follower::kQueueCapacity);
  TakeTheRestOfTheOld(&f.queue);
  EXPECT_EQ(f.queue.Take().Type, "SSH_ROOT_LOGIN");
}

TEST(FullQueue, NoticeAlertWaitsForRoomToo) {
  Follower f({}, -1);
  Fill(&f.queue);
  journal::EntryFields map;
  for (const auto& [name, value] :
       Notice({{"OBJECT_SYSTEMD_UNIT", "ssh.service"}, {"N_DROPPED", "8"}})) {
    map.Add(name + "=" + value);
  }
  std::thread follower([&] { f.monitor->processLogEntry(map); });
  while (f.queue.TEST_waiting_puts() == 0) std::this_thread::yield();
  EXPECT_EQ(f.queue.Take().Type, "old");
  follower.join();
  TakeTheRestOfTheOld(&f.queue);
  EXPECT_EQ(f.queue.Take().Message, "journald丢弃了ssh.service的8条日志");
}

}  // namespace
}  // namespace tarnwick::monitor
