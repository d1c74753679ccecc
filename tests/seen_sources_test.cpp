#include "internal/monitor/rules/seen_sources.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "internal/monitor/output/report.h"
#include "tests/fake_pacing.h"
#include "tests/fake_state.h"
#include "tests/recording_output.h"

namespace tarnwick::monitor {
namespace {

struct Seen {
  explicit Seen(size_t bound = kSeenBound) : sources(&state, &pacing, &reporter, bound) {}
  test::FakeState state;
  test::FakePacing pacing;
  test::RecordingOutput output;
  Reporter reporter{&output};
  SeenSources sources;
};

TEST(SeenSources, TheLeastRecentlySeenGoesFirstAndTheFileListsThemOldestFirst) {
  Seen s(3);
  EXPECT_FALSE(s.sources.Load());
  for (const char* user : {"a", "b", "c"}) s.sources.Learn(user, "192.0.2.0/24");
  EXPECT_FALSE(s.sources.Check("a", "192.0.2.0/24"));  // seen again: now the newest
  s.sources.Learn("d", "2001:db8::/64");               // b goes
  EXPECT_EQ(s.sources.size(), 3u);
  s.sources.SaveNow(0);
  EXPECT_EQ(s.state.seen, "c 192.0.2.0/24\na 192.0.2.0/24\nd 2001:db8::/64\n");
  EXPECT_TRUE(s.sources.Check("b", "192.0.2.0/24"));
  EXPECT_FALSE(s.sources.Check("d", "2001:db8::/64"));

  Seen next(3);
  next.state.seen = s.state.seen;
  EXPECT_TRUE(next.sources.Load());
  EXPECT_FALSE(next.sources.Check("c", "192.0.2.0/24"));
  EXPECT_TRUE(next.sources.Check("c", "198.51.100.0/24"));
  EXPECT_EQ(next.output.Log(), "");
}

TEST(SeenSources, ANewPairIsKeptOnlyOnceItsAlertIsWritten) {
  Seen s;
  s.state.seen = "";
  ASSERT_TRUE(s.sources.Load());  // an empty file: nothing seen, nothing to learn
  ASSERT_TRUE(s.sources.Check("alice", "192.0.2.0/24"));
  s.sources.Raised("alice", "192.0.2.0/24", 7);
  EXPECT_FALSE(s.sources.Check("alice", "192.0.2.0/24"));  // once in this run
  s.sources.Keep(6, false);
  EXPECT_TRUE(s.state.seen_saves.empty());
  s.sources.Keep(6, true);  // the stop, with the alert still not written
  EXPECT_EQ(s.state.seen, "");
  s.sources.Keep(7, false);
  EXPECT_EQ(s.state.seen, "alice 192.0.2.0/24\n");
  // A pair without an alert (a known login) is kept at the next keep.
  ASSERT_TRUE(s.sources.Check("bob", "192.0.2.0/24"));
  s.sources.Raised("bob", "192.0.2.0/24", 0);
  s.sources.Keep(7, false);
  EXPECT_EQ(s.state.seen, "alice 192.0.2.0/24\nbob 192.0.2.0/24\n");
}

TEST(SeenSources, AChangeOfOrderAloneWaitsForItsIntervalOrTheStop) {
  Seen s;
  s.state.seen = "a n/24\nb n/24\n";
  ASSERT_TRUE(s.sources.Load());
  EXPECT_FALSE(s.sources.Check("a", "n/24"));
  s.sources.Keep(0, false);
  EXPECT_TRUE(s.state.seen_saves.empty());
  s.pacing.now += kSeenOrderSaveInterval;
  s.sources.Keep(0, false);
  EXPECT_EQ(s.state.seen, "b n/24\na n/24\n");
  EXPECT_FALSE(s.sources.Check("b", "n/24"));
  s.sources.Keep(0, true);
  EXPECT_EQ(s.state.seen, "a n/24\nb n/24\n");
  EXPECT_EQ(s.state.seen_saves.size(), 2u);
  s.sources.Keep(0, true);  // nothing changed: no save
  EXPECT_EQ(s.state.seen_saves.size(), 2u);
}

TEST(SeenSources, ANewPairIsAddedAsALineAndTheFileIsWrittenWholeAsItsLengthDoubles) {
  Seen s;
  s.state.seen = "a n/24\nb n/24\n";  // from the run before
  ASSERT_TRUE(s.sources.Load());
  const auto add = [&s](const char* user, uint64_t alert) {
    ASSERT_TRUE(s.sources.Check(user, "n/24"));
    s.sources.Raised(user, "n/24", alert);
  };
  // The first save of a run writes the file whole: what a kill left at its
  // end is never added to.
  add("c", 0);
  s.sources.Keep(0, false);
  EXPECT_EQ(s.state.seen_saves, std::vector<std::string>{"a n/24\nb n/24\nc n/24\n"});
  // Then each new pair is a line added, once its alert is written.
  add("d", 3);
  s.sources.Keep(2, false);
  EXPECT_TRUE(s.state.seen_appends.empty());
  s.sources.Keep(3, false);
  EXPECT_EQ(s.state.seen_appends, std::vector<std::string>{"d n/24\n"});
  for (const char* user : {"e", "f"}) {
    add(user, 0);
    s.sources.Keep(3, false);
  }
  EXPECT_EQ(s.state.seen_appends.size(), 3u);
  EXPECT_EQ(s.state.seen_saves.size(), 1u);
  // What was added would pass the length of the last whole write: whole again.
  add("g", 0);
  s.sources.Keep(3, false);
  EXPECT_EQ(s.state.seen_appends.size(), 3u);
  ASSERT_EQ(s.state.seen_saves.size(), 2u);
  EXPECT_EQ(s.state.seen, "a n/24\nb n/24\nc n/24\nd n/24\ne n/24\nf n/24\ng n/24\n");
  add("h", 0);
  s.sources.Keep(3, false);
  EXPECT_EQ(s.state.seen_appends.back(), "h n/24\n");

  // The next run reads them all, in their order.
  Seen next(7);
  next.state.seen = s.state.seen;
  ASSERT_TRUE(next.sources.Load());
  for (const char* user : {"b", "c", "d", "e", "f", "g", "h"}) {
    EXPECT_FALSE(next.sources.Check(user, "n/24")) << user;
  }
  EXPECT_TRUE(next.sources.Check("a", "n/24"));  // the least recently seen went
  EXPECT_EQ(next.output.Log(), "");
}

TEST(SeenSources, LinesNotOfPairsAreLeftOutAndSaidAndTheFileIsWrittenWholeWithoutThem) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string text;
    std::string kept;  // as written back
    const char* said;
  } kCases[] = {
      {"not a pair", "alice 192.0.2.0/24\nbob\ncarol 2001:db8::/64\n",
       "alice 192.0.2.0/24\ncarol 2001:db8::/64\n",
       "已见来源文件中的行无效, 已丢弃: 1行, 首个在第2行, 保留2个(用户, 来源网络)组合\n"},
      {"the last line cut short by a kill, though it looks like a pair",
       "alice 192.0.2.0/24\nbob 198.51.100.0/2", "alice 192.0.2.0/24\n",
       "已见来源文件中的行无效, 已丢弃: 1行, 首个在第2行, 保留1个(用户, 来源网络)组合\n"},
      {"a block a crash left zeroed", "alice 192.0.2.0/24\n\0\0\0\0bob 198.51.100.0/24\n"s,
       "alice 192.0.2.0/24\n",
       "已见来源文件中的行无效, 已丢弃: 1行, 首个在第2行, 保留1个(用户, 来源网络)组合\n"},
      {"several", " x/24\nalice two words/24\nalice \nbob 198.51.100.0/24\n\n",
       "bob 198.51.100.0/24\n",
       "已见来源文件中的行无效, 已丢弃: 4行, 首个在第1行, 保留1个(用户, 来源网络)组合\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Seen s;
    s.state.seen = c.text;
    EXPECT_TRUE(s.sources.Load());  // not a first start: nothing is learned
    EXPECT_EQ(s.output.Log(), c.said);
    s.sources.Keep(0, false);
    EXPECT_EQ(s.state.seen_saves, std::vector<std::string>{c.kept});
    // The good lines, and nothing of the others, are pairs seen.
    size_t pairs = 0;
    for (std::string_view rest = c.kept; !rest.empty(); ++pairs) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(line.size() + 1);
      EXPECT_FALSE(s.sources.Check(line.substr(0, line.find(' ')), line.substr(line.find(' ') + 1)))
          << line;
    }
    EXPECT_EQ(s.sources.size(), pairs);
  }
}

TEST(SeenSources, AFileWithNoPairIsSaidAndCountsAsNoneAFailedSaveIsSaidOnce) {
  for (const char* text : {"alice 192.0.2.0/24", " x/24\n", "alice two words/24\n", "\n"}) {
    SCOPED_TRACE(text);
    Seen s;
    s.state.seen = text;
    EXPECT_FALSE(s.sources.Load());
    EXPECT_EQ(s.sources.size(), 0u);
    EXPECT_EQ(s.output.Log(), "读取已见来源失败, 从日志重新学习: not a pair at line 1\n");
  }
  Seen s;
  s.state.load_error = "cannot open /var/lib/tarnwick/seen-sources: permission denied";
  s.state.seen = "";
  EXPECT_FALSE(s.sources.Load());
  s.state.save_error = "cannot create /var/lib/tarnwick/seen-sources.new: no space left on device";
  for (const char* user : {"a", "b"}) {
    s.sources.Check(user, "n/24");
    s.sources.Raised(user, "n/24", 0);
    s.sources.Keep(0, false);
  }
  EXPECT_EQ(s.state.seen_saves.size(), 1u);  // the second waits for the retry
  s.pacing.now += std::chrono::minutes(1);
  s.state.save_error.clear();
  s.sources.Keep(0, false);
  EXPECT_EQ(s.state.seen, "a n/24\nb n/24\n");
  EXPECT_EQ(s.output.Log(),
            "读取已见来源失败, 从日志重新学习: cannot open /var/lib/tarnwick/seen-sources: "
            "permission denied\n"
            "保存已见来源失败: cannot create /var/lib/tarnwick/seen-sources.new: no space left on "
            "device\n");
}

}  // namespace
}  // namespace tarnwick::monitor
