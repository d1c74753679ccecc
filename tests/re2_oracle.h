#pragma once

// A second, independent matcher for the accepted-login pattern, built on RE2,
// that the unit tests and the fuzz target hold the hand-written scanner to.
// RE2 is used by tests only; the daemon never links it.

#include <re2/re2.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/monitor/recognition/login_pattern.h"
#include "tests/printable.h"

namespace tarnwick::oracle {

inline constexpr const char kAcceptedLoginRegex[] =
    R"(Accepted (\S+) for (\S+) from ([\d\.:a-fA-F]+(?:%\S+)?) port (\d+))";

// The pattern compiled once. Latin-1 makes every byte one character, so the
// message need not be valid UTF-8 and a byte from 0x80 up is simply a
// non-space character; RE2's \s is [\t\n\f\r ], which leaves 0x0B non-space,
// as the scanner has it.
inline const RE2& AcceptedLoginRE2() {
  static const RE2* const re = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto* compiled = new RE2(kAcceptedLoginRegex, options);
    if (!compiled->ok()) {
      std::fprintf(stderr, "accepted-login regex: %s\n", compiled->error().c_str());
      std::abort();
    }
    return compiled;
  }();
  return *re;
}

// RE2's match of the pattern at the first byte of `message` (ANCHOR_START),
// with the four groups as views into `message`, in the scanner's result type.
inline bool RE2MatchAcceptedLogin(std::string_view message, monitor::LoginMatch* match) {
  // Group 0 is the whole match, then the pattern's four groups.
  re2::StringPiece groups[5];
  if (!AcceptedLoginRE2().Match(re2::StringPiece(message.data(), message.size()), 0, message.size(),
                                RE2::ANCHOR_START, groups, 5)) {
    return false;
  }
  const auto view = [](re2::StringPiece piece) {
    return std::string_view(piece.data(), piece.size());
  };
  *match = {view(groups[1]), view(groups[2]), view(groups[3]), view(groups[4])};
  return true;
}

// Where a group sits in the message it was taken from: offset and length.
// Two matchers agree only when every group covers the same bytes of the same
// message, not merely equal text from somewhere else in it.
struct Span {
  std::ptrdiff_t offset;
  size_t size;
  bool operator==(const Span&) const = default;
};

inline Span SpanIn(std::string_view message, std::string_view group) {
  return {group.data() - message.data(), group.size()};
}

using test::Printable;

// Empty when the scanner and RE2 agree on `message`: both find no match, or
// both match with every group covering the same bytes of `message`. Otherwise
// a one-line account of the difference.
inline std::string Disagreement(std::string_view message) {
  monitor::LoginMatch scanned, oracle;
  const bool scanner_matched = monitor::MatchAcceptedLogin(message, &scanned);
  const bool oracle_matched = RE2MatchAcceptedLogin(message, &oracle);
  if (scanner_matched != oracle_matched) {
    return std::string("scanner ") + (scanner_matched ? "matches" : "does not match") + ", RE2 " +
           (oracle_matched ? "matches" : "does not match") + ": \"" + Printable(message) + "\"";
  }
  if (!scanner_matched) return "";
  static constexpr const char* kNames[] = {"method", "user", "address", "port"};
  const std::string_view scanned_groups[] = {scanned.method, scanned.user, scanned.address,
                                             scanned.port};
  const std::string_view oracle_groups[] = {oracle.method, oracle.user, oracle.address,
                                            oracle.port};
  std::string out;
  for (int i = 0; i < 4; ++i) {
    const Span s = SpanIn(message, scanned_groups[i]);
    const Span o = SpanIn(message, oracle_groups[i]);
    if (s == o) continue;
    const auto where = [](const Span& span, std::string_view group) {
      return "[" + std::to_string(span.offset) + ",+" + std::to_string(span.size) + ") \"" +
             Printable(group) + "\"";
    };
    out += std::string(kNames[i]) + ": scanner " + where(s, scanned_groups[i]) + ", RE2 " +
           where(o, oracle_groups[i]) + "; ";
  }
  if (!out.empty()) out += "in \"" + Printable(message) + "\"";
  return out;
}

}  // namespace tarnwick::oracle
