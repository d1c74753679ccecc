/*
 * Checks what a Reporter makes of logins, alerts and failures, from the exact bytes on a
 * descriptor to the kind and data a line carries. The Terminal fixture joins a Reporter to a
 * TerminalOutput and reads back its two ends, the log and the cards, separately. A recording
 * output takes the terminal's place where the kind, event or times beside the text matter. The
 * alert tests build alerts directly and compare their texts, and the table of kinds is held
 * against the catalog file. Fatal lines come last, in child processes, because they end the
 * process that writes them.
 */
#include "internal/monitor/output/report.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/base/log.h"
#include "tests/capture.h"
#include "tests/recording_output.h"
#include "tests/sample_login.h"
#include "tests/time_points.h"

namespace tarnwick::monitor {
namespace {

using namespace std::string_literals;
using test::At;
using test::Zone;

using test::RootLogin;

// The terminal form: a logger on a memory file, cards on a record pair.
class Terminal : public testing::Test {
 protected:
  // One string per write, so a test sees where writes begin and end, not only their bytes. Reading
  // takes the records away: the first test prints two cards and finds ten records after each, not
  // twenty after the second.
  std::vector<std::string> CardWrites() const { return cards_.Records(); }
  // The logger's prefixes are stripped so that expected texts can be compared whole. Tests that
  // loop over cases call log_.Clear() first, so that a case sees only its own lines.
  std::string Log() const { return WithoutLogPrefixes(log_.Text()); }
  Reporter& reporter() { return reporter_; }

  // Protected, not private, because tests clear it between cases. It must stay declared above
  // logger_, which is built from its descriptor.
  MemoryFile log_;

 private:
  // The order of these members matters, since they are built from top to bottom: output_ takes the
  // address of logger_ and the descriptor of cards_, and reporter_ the address of output_.
  // Destruction runs the other way, so nothing outlives what it points to.
  RecordPair cards_;
  base::Logger logger_{log_.fd()};
  TerminalOutput output_{&logger_, cards_.fd()};
  Reporter reporter_{&output_};
};

TEST_F(Terminal, CardIsTenLinesOfOneWriteEachAndTheSummaryALogLine) {
  const auto event = RootLogin();
  reporter().LoginCard(*event);
  reporter().LoginSummary(*event);
  // Ten strings mean ten writes of one whole line, the frame's top and bottom included. A card
  // sent as one block, or a line sent in pieces, would have the same bytes but fail here.
  EXPECT_EQ(CardWrites(), (std::vector<std::string>{
                              "════════ SSH登录事件 ════════\n",
                              "时间: 2024-03-05 09:05:03\n",
                              "主机: web1\n",
                              "用户: root\n",
                              "方式: publickey\n",
                              "来源IP: 192.0.2.7\n",
                              "端口: 50022\n",
                              "服务: sshd (PID: 4321)\n",
                              "消息: Accepted publickey for root from 192.0.2.7 port 50022 ssh2\n",
                              "════════════════════════════════\n",
                          }));
  // The whole log is compared, so this also shows that the card left nothing in it.
  EXPECT_EQ(Log(), "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey\n");

  // Empty fields leave their labels; raw bytes, line feeds among them, stay
  // within their line's one write.
  SSHLoginEvent bare;
  bare.Timestamp = event->Timestamp;
  // The escape \x0b ends before the o, which is no hex digit: the name is r, the two bytes of ö, a
  // vertical tab, then ot.
  bare.Username = "r\xc3\xb6\x0bot";
  bare.Message = "Accepted publickey for r\xc3\xb6\x0bot from ::1 port 22\nsecond line"s;
  reporter().LoginCard(bare);
  const std::vector<std::string> writes = CardWrites();
  // Still ten although the message holds a line feed, so its second line did not become a record
  // of its own. It is an ASSERT because the indexes below need the ten elements.
  ASSERT_EQ(writes.size(), 10u);
  EXPECT_EQ(writes[2], "主机: \n");
  EXPECT_EQ(writes[3], "用户: r\xc3\xb6\x0bot\n");
  // The two spaces are the one after the label and the one before the parenthesis, with an empty
  // service between them.
  EXPECT_EQ(writes[7], "服务:  (PID: )\n");
  EXPECT_EQ(writes[8], "消息: " + bare.Message + "\n");
}

TEST_F(Terminal, OnACollectorTheCardAndSummaryNameTheSenderWhereTheEntryNamesAnotherHost) {
  const std::string summary = "SSH登录事件: 用户=root, 来源IP=192.0.2.7, 方式=publickey";
  const struct {
    const char* hostname;
    const char* sender;  // the host whose file it came in; empty off a collector
    std::string host_line;
    std::string logged;
  } kCases[] = {
      {"web1", "", "主机: web1\n", summary + "\n"},
      {"web1", "web1", "主机: web1\n", summary + "\n"},
      {"web1", "198.18.0.5", "主机: web1 (经198.18.0.5)\n",
       summary + ", 主机=web1 (经198.18.0.5)\n"},
      // A host that names itself nothing, or something else in other bytes.
      {"", "198.18.0.5", "主机:  (经198.18.0.5)\n", summary + ", 主机= (经198.18.0.5)\n"},
      {"web1", "web1\xff%s", "主机: web1 (经web1\xff%s)\n",
       summary + ", 主机=web1 (经web1\xff%s)\n"},
  };
  // The last case carries a byte that is not valid UTF-8 and a %s. Both must come out unchanged,
  // which they would not if the text were ever used as a format string.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host_line);
    // RootLogin hands out a pointer to const, so the case changes a copy of the login.
    auto event = std::make_shared<SSHLoginEvent>(*RootLogin());
    event->Hostname = c.hostname;
    event->SendingHost = c.sender;
    log_.Clear();
    reporter().LoginCard(*event);
    reporter().LoginSummary(*event);
    // The card's other lines, and how many, stay as they are.
    const std::vector<std::string> card = CardWrites();
    ASSERT_EQ(card.size(), 10u);
    EXPECT_EQ(card[2], c.host_line);
    EXPECT_EQ(card[3], "用户: root\n");
    EXPECT_EQ(card[9], "════════════════════════════════\n");
    EXPECT_EQ(Log(), c.logged);
  }
}

TEST_F(Terminal, AlertLinesAndTheRootLineForRootLoginAlertsOnly) {
  // The fraction is .999 s, yet the alert's time is expected as 09:05:03: it is cut to the second,
  // not rounded up to 09:05:04.
  const base::TimePoint shanghai =
      At(Zone("Asia/Shanghai"), absl::CivilSecond(2024, 3, 5, 9, 5, 3), 999'000'000, 7);
  // The same second in UTC: 09:05:03 less eight hours is 01:05:03. A zero offset is written as Z,
  // not as +00:00.
  const base::TimePoint utc = At(absl::UTCTimeZone(), absl::CivilSecond(2024, 3, 5, 1, 5, 3), 0, 7);
  // The table covers what may be absent: a count that is not known prints as ?, and an alert
  // without a login prints its data as <nil>. The login's Cursor is set in the sample but has no
  // place in the printed data.
  const struct {
    Alert alert;
    const char* logged;
  } kCases[] = {
      {LoginAlert(AlertKind::kRootLogin, RootLogin(), shanghai),
       "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: 2024-03-05T09:05:03+08:00 | "
       "消息: 检测到来自192.0.2.7的root登录 | 数据: &{Timestamp:2024-03-05 09:05:03.12 +0800 "
       "CST m=+5.000000000 Hostname:web1 Username:root Method:publickey SourceIP:192.0.2.7 "
       "Port:50022 Service:sshd PID:4321 Message:Accepted publickey for root from 192.0.2.7 "
       "port 50022 ssh2}\n"
       "ROOT用户登入\n"},
      {LogSuppressedAlert("ssh.service", "25002", utc),
       "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: journald丢弃了ssh.service的25002条日志 | 数据: <nil>\n"},
      {LogSuppressedAlert("sshd", std::nullopt, utc),
       "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: journald丢弃了sshd的?条日志 | 数据: <nil>\n"},
      // Bytes as journald gave them, a line feed too.
      {LogSuppressedAlert("two\nlines", "1", utc),
       "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: journald丢弃了two\nlines的1条日志 | 数据: <nil>\n"},
      // A collector's notice: the host whose file it came in.
      {LogSuppressedAlert("ssh.service", "8", utc, "198.18.0.5"),
       "[告警] 类型: SSH_LOG_SUPPRESSED | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: journald丢弃了ssh.service的8条日志 (经198.18.0.5) | 数据: <nil>\n"},
      // The root line follows the alert's kind, whatever it carries.
      {LoginAlert(AlertKind::kRootLogin, nullptr, utc),
       "[告警] 类型: SSH_ROOT_LOGIN | 级别: HIGH | 时间: 2024-03-05T01:05:03Z | "
       "消息: 检测到来自的root登录 | 数据: <nil>\nROOT用户登入\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.logged);
    log_.Clear();
    // One call may write two lines. The root line comes from AlertLine itself, right after the
    // alert, so callers do not ask for it.
    reporter().AlertLine(c.alert);
    EXPECT_EQ(Log(), c.logged);
  }
}

TEST(Reporter, EachLineHasItsKindAndWhatItIsAbout) {
  // Stands in for the terminal because kind, event, alert and times cannot be read back from
  // printed text.
  test::RecordingOutput output;
  Reporter reporter(&output);
  const auto event = RootLogin();
  const Alert alert = LoginAlert(AlertKind::kRootLogin, event, event->Timestamp);
  reporter.Say(FixedLine::kStarting);
  reporter.Say(FixedLine::kTruncatedFile);
  // The kind depends on the failure: this one is expected as kInfo, while the other failures
  // reported here are kFollowerError.
  reporter.Failed(Failure::kDescriptorLimit, "operation not permitted");
  reporter.Failed(Failure::kReadJournal, "failed to iterate journal: bad message");
  reporter.Failed(Failure::kReadEntry, "failed to parse field");
  reporter.Failed(Failure::kReopenJournal, "打开日志失败: x");
  reporter.SettingsLoaded({.Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true});
  reporter.LoginCard(*event);
  reporter.LoginSummary(*event);
  // Gives two records, the alert and the root line, so the fifteen calls here make sixteen lines
  // and the indexes after this point are one ahead of the calls.
  reporter.AlertLine(alert);
  reporter.Failed(Failure::kSendToJournal, "failed to send to the journal: x");
  reporter.PositionLost(1'709'600'703'000'000);
  reporter.PositionAhead(1'809'600'703'000'000);
  reporter.EntriesDeleted(1'709'600'701'000'000, 1'709'600'702'000'000);
  reporter.SeenLinesDropped(2, 3, 40);
  const std::vector<test::RecordingOutput::Recorded> lines = output.Lines();
  // In the order of the calls above. The checks after the loop pick lines by index, so a call
  // added in the middle shifts them too.
  const struct {
    LineKind kind;
    const char* text;  // the start of it
    const SSHLoginEvent* event;
  } kWant[] = {
      {LineKind::kInfo, "启动tarnwick...", nullptr},
      {LineKind::kFollowerError, "日志文件在读取时被截断", nullptr},
      {LineKind::kInfo, "提高文件描述符上限失败: operation not permitted", nullptr},
      {LineKind::kFollowerError, "读取日志错误: failed to iterate journal", nullptr},
      {LineKind::kFollowerError, "获取日志条目错误: failed to parse field", nullptr},
      {LineKind::kFollowerError, "重新打开日志失败: 打开日志失败: x", nullptr},
      {LineKind::kInfo,
       "加载SSH监控配置: &{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}\n", nullptr},
      {LineKind::kLoginCard, "", event.get()},
      {LineKind::kLoginSummary, "SSH登录事件: 用户=root", event.get()},
      {LineKind::kAlert, "[告警] 类型: SSH_ROOT_LOGIN", event.get()},
      {LineKind::kRootLine, "ROOT用户登入", event.get()},
      {LineKind::kFollowerError, "向journald发送日志失败, 改为写入输出流: failed to send", nullptr},
      {LineKind::kWarning, "保存的日志位置已不在日志中, ", nullptr},
      {LineKind::kWarning, "保存的日志位置已不在日志中, 其时间", nullptr},
      {LineKind::kWarning, "journald在读取前删除了日志条目, ", nullptr},
      {LineKind::kFollowerError,
       "已见来源文件中的行无效, 已丢弃: 2行, 首个在第3行, 保留40个(用户, 来源网络)组合", nullptr},
  };
  // Must stop the test on a mismatch, since the loop indexes kWant by the number of recorded
  // lines.
  ASSERT_EQ(lines.size(), std::size(kWant));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(kWant[i].text);
    EXPECT_EQ(lines[i].kind, kWant[i].kind);
    // Only the start is compared. The card's empty text matches anything, so the card is checked
    // by its number of lines below.
    EXPECT_TRUE(lines[i].text.starts_with(kWant[i].text)) << lines[i].text;
    // Compares addresses: the line must point to the very login that was reported, and to none
    // where the line is not about a login.
    EXPECT_EQ(lines[i].event, kWant[i].event);
  }
  EXPECT_EQ(lines[7].card.size(), 10u);
  ASSERT_TRUE(lines[9].alert.has_value());
  // The recorded copy of the alert still shares the login, so the pointers are equal.
  EXPECT_EQ(lines[9].alert->Data, event);
  // The warnings carry their times beside the text.
  EXPECT_EQ(lines[12].saved_usec, 1'709'600'703'000'000u);
  EXPECT_EQ(lines[13].saved_usec, 1'809'600'703'000'000u);
  ASSERT_TRUE(lines[14].missed.has_value());
  EXPECT_EQ(lines[14].missed->from_usec, 1'709'600'701'000'000u);
  EXPECT_EQ(lines[14].missed->to_usec, 1'709'600'702'000'000u);
}

TEST(Alerts, CarryTheirKindTextsAndTheLoginItself) {
  const auto event = RootLogin();
  // A second later than the sample login, 01:05:04 against 01:05:03, so an alert that took its
  // time from the login instead of from `now` would fail below.
  const base::TimePoint now = At(absl::UTCTimeZone(), absl::CivilSecond(2024, 3, 5, 1, 5, 4), 0, 9);
  const Alert root = LoginAlert(AlertKind::kRootLogin, event, now);
  EXPECT_EQ(root.Kind, AlertKind::kRootLogin);
  EXPECT_EQ(TextsOf(root).Type, "SSH_ROOT_LOGIN");
  EXPECT_EQ(TextsOf(root).Level, "HIGH");
  EXPECT_EQ(TextsOf(root).Message, "检测到来自192.0.2.7的root登录");
  EXPECT_EQ(root.Timestamp.unix_seconds, now.unix_seconds);
  EXPECT_EQ(root.Data.get(), event.get());  // shared, not copied

  // Without a sender the message ends after the count, with no host in parentheses.
  const Alert dropped = LogSuppressedAlert("ssh.service", "8", now);
  EXPECT_EQ(dropped.Kind, AlertKind::kLogSuppressed);
  EXPECT_EQ(TextsOf(dropped).Type, "SSH_LOG_SUPPRESSED");
  EXPECT_EQ(TextsOf(dropped).Level, "HIGH");
  EXPECT_EQ(TextsOf(dropped).Message, "journald丢弃了ssh.service的8条日志");
  EXPECT_EQ(TextsOf(LogSuppressedAlert("sshd", std::nullopt, now)).Message,
            "journald丢弃了sshd的?条日志");
  EXPECT_EQ(dropped.Data, nullptr);
}

TEST(Alerts, EveryKindHasItsRowAndTheCatalogExplainsIt) {
  // The path is a macro set outside this code. The test needs the catalog itself there, as it
  // searches the text for headings.
  std::ifstream file(TARNWICK_CATALOG);
  const std::string catalog((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty. Stopping here says so once, instead of once for
  // each heading.
  ASSERT_FALSE(catalog.empty());
  std::set<std::string_view> types, ids;
  for (const AlertKindRow& row : kAlertKinds) {
    SCOPED_TRACE(row.type);
    // insert() gives false for a value already there, so two kinds sharing a type fail here; the
    // next line does the same for message IDs.
    EXPECT_TRUE(types.insert(row.type).second);
    EXPECT_TRUE(ids.insert(row.message_id).second);
    // A journal message ID is 128 bits written as 32 hex digits. Only the length is checked, not
    // the digits.
    EXPECT_EQ(row.message_id.size(), 32u);
    EXPECT_TRUE(row.level == "HIGH" || row.level == "MEDIUM");
    // Priorities are single characters, so the range is compared as characters. Both are checked,
    // since a row has one for the usual case and one for when known.
    for (const char priority : {row.priority, row.priority_when_known}) {
      EXPECT_TRUE(priority >= '1' && priority <= '6');
    }
    // The line feed is part of what is searched for. Without it the plain heading would also be
    // found inside the zh_CN one, and a missing default entry would go unnoticed.
    for (const std::string& heading : {"-- " + std::string(row.message_id) + "\n",
                                       "-- " + std::string(row.message_id) + " zh_CN\n"}) {
      EXPECT_NE(catalog.find(heading), std::string::npos) << heading;
    }
  }
}

TEST(Alerts, AValueIsPutInTheMessageOnceAndNeverReadAsAPlaceOfItsOwn) {
  auto event = std::make_shared<SSHLoginEvent>(*RootLogin());
  event->Username = "{SourceIP}";
  event->RuleFields = {{"SOURCE_NETWORK", "{Username}"}};
  const base::TimePoint now = event->Timestamp;
  EXPECT_EQ(TextsOf(LoginAlert(AlertKind::kNewSource, event, now)).Message,
            "检测到用户{SourceIP}首次从{Username}(192.0.2.7)登录");
  // The braces are split the other way round here: a count of }{ must neither close nor open a
  // place next to the text around it.
  EXPECT_EQ(TextsOf(LogSuppressedAlert("{DroppedCount}", "}{", now)).Message,
            "journald丢弃了{DroppedCount}的}{条日志");
}

TEST(ReporterDeathTest, FatalLinesEndTheProcessWithStatusOne) {
  // Everything is built inside the function so that it exists in the child process that
  // EXPECT_EXIT starts, the only one that ends.
  const auto fatal = [](auto write) {
    // EXPECT_EXIT matches its pattern against the child's standard error, so the logger has to
    // write there. The pattern may match anywhere, which lets the logger's prefix stand before the
    // text.
    base::Logger logger(STDERR_FILENO);
    TerminalOutput output(&logger, STDOUT_FILENO);
    Reporter reporter(&output);
    write(reporter);
  };
  EXPECT_EXIT(fatal([](Reporter& r) { r.Fatal(FatalFailure::kStartMonitor, "打开日志失败: x"); }),
              testing::ExitedWithCode(1), "启动SSH监控器失败: 打开日志失败: x\n");
  EXPECT_EXIT(fatal([](Reporter& r) { r.TaskCannotStart("测试任务", "no room"); }),
              testing::ExitedWithCode(1), "启动测试任务失败: no room\n");
  EXPECT_EXIT(fatal([](Reporter& r) { r.TaskEnded("测试任务", "boom"); }),
              testing::ExitedWithCode(1), "测试任务异常终止: boom\n");
}

}  // namespace
}  // namespace tarnwick::monitor
