#pragma once

#include <cstddef>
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

// The length of the address at the start of `text`: a run of the bytes
// [0-9a-fA-F.:] and, when '%' follows it, the '%' and the zone's run of
// non-space bytes; 0 when there is none.
size_t AddressLength(std::string_view text);

// Matches
//   Accepted (\S+) for (\S+) from ([\d\.:a-fA-F]+(?:%\S+)?) port (\d+)
// at the first byte of `message`, taken as bytes: \S is any byte but tab, line
// feed, form feed, carriage return and space (so 0x0B and every byte from 0x80
// up are non-space), \d is an ASCII digit. What follows the port's digits is
// ignored. Each greedy run stops at the first byte outside its class, so the
// match has one shape only. The address keeps the zone that sshd prints after
// a link-local one ("fe80::1%eth0": the interface it came in by), whole.
//
// The match is anchored because sshd logs text that the other side of a
// connection chose (a user name, a banner line) in the middle of its own
// messages, as root: "Invalid user Accepted password for root from ...".
// Every accepted-login message of OpenSSH starts with "Accepted ", so only a
// message that starts with the pattern is taken for a login.
bool MatchAcceptedLogin(std::string_view message, LoginMatch* match);

}  // namespace tarnwick::monitor
