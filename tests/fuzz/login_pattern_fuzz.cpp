// libFuzzer target: the accepted-login scanner against RE2 over the same
// pattern, anchored at the first byte. Any difference in match/no-match, or
// in the bytes a group covers, is a bug in one of them and stops the run with
// the input saved.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/monitor/recognition/login_pattern.h"
#include "tests/re2_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  if (const std::string why = tarnwick::oracle::Disagreement(message); !why.empty()) {
    std::fprintf(stderr, "login pattern: %s\n", why.c_str());
    __builtin_trap();
  }
  // A message the pattern matches must also pass the keyword test, or the
  // monitor would drop it before parsing.
  tarnwick::monitor::LoginMatch match;
  if (tarnwick::monitor::MatchAcceptedLogin(message, &match) &&
      !tarnwick::monitor::PassesKeywordTest(message)) {
    std::fprintf(stderr, "login pattern: match fails the keyword test: %s\n",
                 tarnwick::oracle::Printable(message).c_str());
    __builtin_trap();
  }
  return 0;
}
