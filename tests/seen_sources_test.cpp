#include "internal/monitor/rules/seen_sources.h"

#include <string>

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

TEST(SeenSources, AFileNotOfPairsIsSaidAndCountsAsNoneAFailedSaveIsSaidOnce) {
  for (const char* text : {"alice 192.0.2.0/24\nbob\n", "alice 192.0.2.0/24", " x/24\n",
                           "alice two words/24\n", "alice \n"}) {
    SCOPED_TRACE(text);
    Seen s;
    s.state.seen = text;
    EXPECT_FALSE(s.sources.Load());
    EXPECT_EQ(s.sources.size(), 0u);
    EXPECT_TRUE(
        s.output.Log().starts_with("读取已见来源失败, 从日志重新学习: not a pair at line "));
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
