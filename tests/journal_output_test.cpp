/*
 * Drives reporter calls through a journal output and compares the records that reach its sender,
 * field by field and in order. In the reporter tests a lambda takes the place of the real send and
 * keeps a copy of each record, while a recording output plays the stream, so a test sees which way
 * a line went. One test calls the record builder directly with a nearly empty event. The last two
 * leave the reporter out: one checks how a descriptor is recognised as the journal's stream, the
 * other sends through the native log into a fake libsystemd.
 */
#include "internal/monitor/output/journal_output.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/journal/library.h"
#include "internal/journal/native_log.h"
#include "tests/fake_libsystemd.h"
#include "tests/recording_output.h"
#include "tests/sample_login.h"

namespace tarnwick::monitor {
namespace {

using test::RootLogin;

// The records that a reporter over a journal output sends, field by field.
struct Sent {
  // The lambda holds this and the output holds the address of stream, so a Sent must stay where it
  // was built. Members are built in declaration order, which has records, error and stream ready
  // before the output and reporter that use them.
  Sent()
      : output(
            [this](std::span<const std::string_view> fields) {
              // The fields arrive as views, so their bytes are copied into strings that outlast
              // the call. The copy is made before the error is returned, so records counts
              // attempts, failed ones included.
              records.emplace_back(fields.begin(), fields.end());
              return error.empty() ? base::Status::OK() : base::Status::Error(error);
            },
            &stream, true, true) {}

  std::vector<std::vector<std::string>> records;
  // While this is empty, sends succeed; once a test sets it, later sends fail with this text.
  std::string error;
  test::RecordingOutput stream;
  JournalOutput output;
  Reporter reporter{&output};
};

// The event time is not in this list because rule fields such as TARNWICK_KNOWN_RULE come between
// these fields and the time.
const std::vector<std::string> kLoginFields = {
    "TARNWICK_USER=root",           "TARNWICK_METHOD=publickey",
    "TARNWICK_SOURCE_IP=192.0.2.7", "TARNWICK_SOURCE_PORT=50022",
    "TARNWICK_SSH_IDENTIFIER=sshd", "TARNWICK_SSH_PID=4321",
    "TARNWICK_SSH_HOSTNAME=web1",   "TARNWICK_SSH_CURSOR=s=5a;i=1f;b=9c;m=2b;t=61;x=77",
};

// The time of RootLogin(), which every record about it carries.
const std::string kEventTime = "TARNWICK_EVENT_USEC=1709600703120000";

// Takes head by value, so joining onto kLoginFields leaves the shared constant unchanged. Calls
// nest to build a record in the order its fields must have.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(JournalRecord, EachKindItsPriorityIdAndFields) {
  Sent sent;
  const auto event = RootLogin();
  const Alert root = LoginAlert(AlertKind::kRootLogin, event, event->Timestamp);
  const Alert dropped = LogSuppressedAlert("ssh.service", "25002", event->Timestamp);
  sent.reporter.LoginCard(*event);
  sent.reporter.LoginSummary(*event);
  sent.reporter.AlertLine(root);
  sent.reporter.AlertLine(dropped);
  sent.reporter.Say(FixedLine::kStarting);
  sent.reporter.Failed(Failure::kReadJournal, "failed to iterate journal: bad message");
  sent.reporter.PositionLost(1'709'600'703'000'000);
  sent.reporter.SettingsLoaded({.Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true});
  sent.reporter.EntriesDeleted(1'709'600'701'000'000, 1'709'600'702'000'000);
  // Nine calls give ten records, because the root-login alert also sends a root line: that call
  // fills indexes 2 and 3, so the suppression alert is at 4 and the deleted entries at 9. The
  // assertion stops the test before a missing record is indexed.
  ASSERT_EQ(sent.records.size(), 10u);
  // Copied from the record itself, so the table row checks the fields after the text; the prefix
  // and line-end checks below the loop cover the text.
  const std::string alert_text = sent.records[2][0];
  // Rows stand in the order of the calls above, since row i is compared with record i. A new
  // reporter call in the middle needs its row at the same place, and moves the fixed indexes 2, 4,
  // 7 and 9 used here.
  const struct {
    const char* what;
    std::vector<std::string> record;
  } kWant[] = {
      {"card: its ten lines, joined, without the last line feed",
       With({"MESSAGE=════════ SSH登录事件 ════════\n时间: 2024-03-05 09:05:03\n主机: web1\n用户: "
             "root\n"
             "方式: publickey\n来源IP: 192.0.2.7\n端口: 50022\n服务: sshd (PID: 4321)\n"
             "消息: Accepted publickey for root from 192.0.2.7 port 50022 ssh2\n"
             "════════════════════════════════",
             "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=5",
             "MESSAGE_ID=9a960725443a4ba4ac49a2f9ec93d17a"},
            With(kLoginFields, {kEventTime}))},
      {"summary", With({"MESSAGE=SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey",
                        "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=5",
                        "MESSAGE_ID=ae209f45024c497fb38b87ffb3a35d52"},
                       With(kLoginFields, {kEventTime}))},
      {"root-login alert",
       With(With({alert_text, "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=1",
                  "MESSAGE_ID=a5183577875a4ab0baae5b2db1b4d4e8"},
                 kLoginFields),
            {kEventTime, "TARNWICK_ALERT_TYPE=SSH_ROOT_LOGIN", "TARNWICK_ALERT_LEVEL=HIGH"})},
      {"its root line: no id, so that the id counts one per login",
       {"MESSAGE=ROOT用户登入", "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=1", kEventTime}},
      {"suppression alert",
       {sent.records[4][0], "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=1",
        "MESSAGE_ID=3705a49f919c47e39ca4c23678d5fc7d", kEventTime,
        "TARNWICK_ALERT_TYPE=SSH_LOG_SUPPRESSED", "TARNWICK_ALERT_LEVEL=HIGH",
        "TARNWICK_DROPPED_UNIT=ssh.service", "TARNWICK_DROPPED_COUNT=25002"}},
      {"a line of the daemon's life",
       {"MESSAGE=启动tarnwick...", "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=6"}},
      {"a follower error",
       {"MESSAGE=读取日志错误: failed to iterate journal: bad message",
        "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=4"}},
      {"logins may be missing: with the saved entry's time",
       {sent.records[7][0], "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=4",
        "MESSAGE_ID=b1e4bfe8bf4b4f16857f1f94015c023c", "TARNWICK_SAVED_USEC=1709600703000000",
        "TARNWICK_WARNING=POSITION_LOST"}},
      {"a line with a line feed of its own loses it",
       {"MESSAGE=加载SSH监控配置: &{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}",
        "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=6"}},
      {"entries deleted unread: with the span",
       {sent.records[9][0], "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=4",
        "MESSAGE_ID=b1e4bfe8bf4b4f16857f1f94015c023c", "TARNWICK_MISSED_FROM_USEC=1709600701000000",
        "TARNWICK_MISSED_TO_USEC=1709600702000000", "TARNWICK_WARNING=ENTRIES_DELETED"}},
  };
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].what);
    EXPECT_EQ(sent.records[i], kWant[i].record);
  }
  EXPECT_TRUE(alert_text.starts_with("MESSAGE=[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: "));
  EXPECT_FALSE(alert_text.ends_with("\n"));
  EXPECT_TRUE(sent.records[4][0].starts_with("MESSAGE=[告警] 类型: SSH_LOG_SUPPRESSED"));
  EXPECT_TRUE(sent.records[7][0].starts_with("MESSAGE=保存的日志位置已不在日志中, "));
  // With both native flags set and no send failing, nothing may fall through to the stream.
  EXPECT_TRUE(sent.stream.Lines().empty());
}

TEST(JournalRecord, AKnownRootLoginIsANoticeNamingItsRuleWithTheSameTexts) {
  Sent sent;
  auto known = std::make_shared<SSHLoginEvent>(*RootLogin());
  // Rule names are given without a prefix; the record adds TARNWICK_ and keeps their order, as
  // marks below expects.
  known->RuleFields = {{"KNOWN_RULE", "/etc/tarnwick/known-sources:12"}, {"FIRST_SEEN", "1"}};
  known->Known = true;
  const auto plain = RootLogin();
  // The unknown login goes first so that its text can serve as the reference for the known one.
  // Both alerts get the same timestamp, so a difference in text could come only from the rule
  // fields or the known mark.
  sent.reporter.AlertLine(LoginAlert(AlertKind::kRootLogin, plain, plain->Timestamp));
  sent.reporter.AlertLine(LoginAlert(AlertKind::kRootLogin, known, plain->Timestamp));
  sent.reporter.LoginSummary(*known);
  ASSERT_EQ(sent.records.size(), 5u);
  const std::vector<std::string> marks = {"TARNWICK_KNOWN_RULE=/etc/tarnwick/known-sources:12",
                                          "TARNWICK_FIRST_SEEN=1"};
  // Records 0 and 1 are the unknown login's alert and root line, 2 and 3 the known one's. Known
  // lowers the priority from 1 to 5, while the message id, alert type and HIGH level stay the
  // same.
  EXPECT_EQ(sent.records[2],
            With(With(With({sent.records[0][0], "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=5",
                            "MESSAGE_ID=a5183577875a4ab0baae5b2db1b4d4e8"},
                           kLoginFields),
                      marks),
                 {kEventTime, "TARNWICK_ALERT_TYPE=SSH_ROOT_LOGIN", "TARNWICK_ALERT_LEVEL=HIGH"}));
  EXPECT_EQ(sent.records[3],
            (std::vector<std::string>{"MESSAGE=ROOT用户登入", "SYSLOG_IDENTIFIER=tarnwick",
                                      "PRIORITY=5", kEventTime}));
  EXPECT_EQ(sent.records[4],
            With(With({"MESSAGE=SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey",
                       "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=5",
                       "MESSAGE_ID=ae209f45024c497fb38b87ffb3a35d52"},
                      kLoginFields),
                 With(marks, {kEventTime})));
  EXPECT_EQ(sent.records[1][2], "PRIORITY=1");  // the unknown one's root line
}

TEST(JournalRecord, ANewSourceAlertIsAWarningWithItsOwnIdAndTheLoginsFields) {
  Sent sent;
  auto event = std::make_shared<SSHLoginEvent>(*RootLogin());
  event->Username = "alice";
  event->RuleFields = {{"FIRST_SEEN", "1"}, {"SOURCE_NETWORK", "192.0.2.0/24"}};
  sent.reporter.AlertLine(LoginAlert(AlertKind::kNewSource, event, event->Timestamp));
  ASSERT_EQ(sent.records.size(), 1u);  // no root line
  // Only the user differs from the sample login, and it is the first entry of the list.
  std::vector<std::string> fields = kLoginFields;
  fields[0] = "TARNWICK_USER=alice";
  EXPECT_EQ(sent.records[0],
            With(With({sent.records[0][0], "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=4",
                       "MESSAGE_ID=2680f38bd1da4b31bc9cc6ee37a4d735"},
                      fields),
                 {"TARNWICK_FIRST_SEEN=1", "TARNWICK_SOURCE_NETWORK=192.0.2.0/24", kEventTime,
                  "TARNWICK_ALERT_TYPE=SSH_NEW_SOURCE", "TARNWICK_ALERT_LEVEL=MEDIUM"}));
  EXPECT_TRUE(sent.records[0][0].starts_with(
      "MESSAGE=[告警] 类型: SSH_NEW_SOURCE | 级别: MEDIUM | 时间: 2024-03-05T09:05:03+08:00 | "
      "消息: "
      "检测到用户alice首次从192.0.2.0/24(192.0.2.7)登录 | 数据: &{Timestamp:"));
}

TEST(JournalRecord, AnAbsentValueIsLeftOut) {
  // The other text fields stay empty and the time is left at its default, so neither empty
  // TARNWICK_ fields nor a TARNWICK_EVENT_USEC may appear.
  SSHLoginEvent bare;
  bare.Username = "alice";
  const Line line{.kind = LineKind::kLoginSummary, .text = "x", .event = &bare};
  EXPECT_EQ(JournalRecord(line),
            (std::vector<std::string>{"MESSAGE=x", "SYSLOG_IDENTIFIER=tarnwick", "PRIORITY=5",
                                      "MESSAGE_ID=ae209f45024c497fb38b87ffb3a35d52",
                                      "TARNWICK_USER=alice"}));
}

TEST(JournalOutput, AFailedSendGoesToTheStreamAndIsSaidOnce) {
  Sent sent;
  sent.error = "failed to send to the journal: connection refused";
  const auto event = RootLogin();
  sent.reporter.LoginSummary(*event);
  sent.reporter.LoginCard(*event);
  // The first failure does not stop the output from trying the journal for the next line.
  EXPECT_EQ(sent.records.size(), 2u);  // both tried
  const auto lines = sent.stream.Lines();
  // Two failed sends give three lines, not four: the notice comes once, ahead of the first line
  // that had to be diverted.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, LineKind::kFollowerError);
  EXPECT_EQ(
      lines[0].text,
      "向journald发送日志失败, 改为写入输出流: failed to send to the journal: connection refused");
  EXPECT_EQ(lines[1].kind, LineKind::kLoginSummary);
  EXPECT_EQ(lines[2].kind, LineKind::kLoginCard);
  // On the stream the card keeps its ten separate lines, although its journal record joins them
  // into one MESSAGE.
  EXPECT_EQ(lines[2].card.size(), 10u);
}

TEST(JournalOutput, OnlyTheStreamsThatAreTheJournalGoNative) {
  std::vector<std::string> sent;
  test::RecordingOutput stream;
  // Of the last two arguments, the first decides for the summary and the second for the card, so
  // false and true here split the two between stream and journal.
  JournalOutput cards_only(
      [&sent](std::span<const std::string_view> fields) {
        sent.emplace_back(fields[0]);
        return base::Status::OK();
      },
      &stream, false, true);
  Reporter reporter(&cards_only);
  const auto event = RootLogin();
  reporter.LoginCard(*event);
  reporter.LoginSummary(*event);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("MESSAGE=════════ SSH登录事件"));
  ASSERT_EQ(stream.Lines().size(), 1u);
  EXPECT_EQ(stream.Lines()[0].kind, LineKind::kLoginSummary);
}

// googletest runs suites whose names end in DeathTest before the others, so keep that ending when
// renaming.
TEST(JournalStreamDeathTest, IsTheDescriptorThatJournalStreamNamesByDeviceAndInode) {
  // The variable is set in a child, never in the test process.
  const auto check = [] {
    // A writable array, because mkstemp replaces the X characters in place.
    char path[] = "/tmp/tarnwick-stream-test-XXXXXX";
    const int named = mkstemp(path);
    const int other = dup(STDOUT_FILENO);
    struct stat st;
    // Exit code 2 marks a failed setup; it differs from 0, so the test fails then too.
    if (named < 0 || fstat(named, &st) != 0) _exit(2);
    // The open descriptor keeps the inode alive after its name is gone, so the numbers from fstat
    // stay valid and no file is left behind.
    unlink(path);
    // Decimal device and inode with a colon between: device 2049 and inode 131 give "2049:131".
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    setenv("JOURNAL_STREAM", stream.c_str(), 1);
    const bool named_is = journal::IsJournalStream(named);
    const bool other_is = journal::IsJournalStream(other);
    // The numbers still match but a byte follows them, as in "2049:131x", and the whole value must
    // then be refused.
    setenv("JOURNAL_STREAM", (stream + "x").c_str(), 1);
    const bool garbled_is = journal::IsJournalStream(named);
    unsetenv("JOURNAL_STREAM");
    const bool unset_is = journal::IsJournalStream(named);
    _exit(named_is && !other_is && !garbled_is && !unset_is ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

TEST(NativeLog, SendsEachFieldAsItIsAndNamesAFailure) {
  test::FakeSystemd fake(FAKE_SYSTEMD);
  ASSERT_TRUE(fake.ok());
  fake.reset();
  // Given the same path as the fake, so that what the log sends through this library can be read
  // back from fake.
  journal::Library library({FAKE_SYSTEMD});
  // journald's socket, as far as the log can see: a file of the test's.
  char socket[] = "/tmp/tarnwick-socket-test-XXXXXX";
  const int fd = mkstemp(socket);
  ASSERT_GE(fd, 0);
  close(fd);
  std::unique_ptr<journal::NativeLog> log;
  ASSERT_TRUE(journal::NativeLog::Open(library, &log, socket).ok());
  const std::string_view fields[] = {"MESSAGE=two\nlines", "PRIORITY=1"};
  ASSERT_TRUE(log->Send(fields).ok());
  // The first line feed belongs to the message's value and must arrive unescaped; the other two
  // end the fields.
  EXPECT_STREQ(fake.sent(), "MESSAGE=two\nlines\nPRIORITY=1\n");
  // libsystemd says a send went when journald's socket is gone; it did not.
  unlink(socket);
  EXPECT_EQ(log->Send(fields).message(),
            "failed to send to the journal: no such file or directory");
  // -111 is the negated Linux errno ECONNREFUSED. The socket file is still gone here, so this also
  // shows that an error from the send itself is reported ahead of the missing socket.
  fake.fail("sendv", -111);
  EXPECT_EQ(log->Send(fields).message(), "failed to send to the journal: connection refused");
}

}  // namespace
}  // namespace tarnwick::monitor
