#pragma once

#include <string_view>

namespace tarnwick::monitor {

// True when `message` holds "Accepted", "authentication failure" or
// "Failed password" (byte-wise, case-sensitive): the messages worth parsing.
bool PassesKeywordTest(std::string_view message);

// The four groups of an accepted-login message, as views into it.
struct LoginMatch {
  std::string_view method;
  std::string_view user;
  std::string_view address;
  std::string_view port;
};

// Finds the leftmost match of
//   Accepted (\S+) for (\S+) from ([\d\.:a-fA-F]+) port (\d+)
// in `message`, taken as bytes: \S is any byte but tab, line feed, form feed,
// carriage return and space (so 0x0B and every byte from 0x80 up are
// non-space), \d is an ASCII digit. The match is unanchored and ignores what
// follows the port's digits. Each greedy run stops at the first byte outside
// its class, so a given start has one shape only, and the scan is linear.
bool MatchAcceptedLogin(std::string_view message, LoginMatch* match);

}  // namespace tarnwick::monitor
