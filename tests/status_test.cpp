/*
 * Checks that each Wrap puts its context in front of a failure's message while success stays
 * empty, and that errno wording follows glibc's C-locale text apart from a few numbers.
 */
#include "internal/base/status.h"

#include <locale.h>
#include <string.h>

#include <cctype>
#include <string>

#include "gtest/gtest.h"
#include "internal/base/errno_text.h"

namespace tarnwick::base {
namespace {

TEST(Status, WrapPutsContextBeforeAFailureAndLeavesSuccessAlone) {
  const Status failed = Status::Error("cause").Wrap("inner").Wrap("outer");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "outer: inner: cause");
  const Status ok = Status::OK().Wrap("context");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(ErrnoText, MatchesGlibcInTheCLocale) {
  locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  ASSERT_NE(c, nullptr);
  for (int n = 1; n <= 132; ++n) {
    SCOPED_TRACE(n);
    // ErrnoText gives "errno 41" and "errno 58" for these two, which differs from glibc's wording,
    // so FixedWords checks them instead.
    if (n == 41 || n == 58) continue;
    std::string glibc = strerror_l(n, c);
    // Only the first letter is lowered, so 2 compares as "no such file or directory"; 73 keeps its
    // capital in "RFS specific error".
    if (n != 73) glibc[0] = static_cast<char>(tolower(glibc[0]));
    EXPECT_EQ(ErrnoText(n), glibc);
  }
  freelocale(c);
}

TEST(ErrnoText, FixedWords) {
  static const struct {
    int number;
    const char* words;
  } kCases[] = {
      {2, "no such file or directory"},
      {13, "permission denied"},
      {22, "invalid argument"},
      {73, "RFS specific error"},
      {41, "errno 41"},
      {58, "errno 58"},
      {133, "errno 133"},
      {4096, "errno 4096"},
  };
  for (const auto& c : kCases) EXPECT_EQ(ErrnoText(c.number), c.words) << c.number;
}

}  // namespace
}  // namespace tarnwick::base
