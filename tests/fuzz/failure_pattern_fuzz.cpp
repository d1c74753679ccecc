// libFuzzer target: the failed-attempt scanner, two ways.
//  - Against RE2 over the same forms, each anchored at both ends of the
//    message: any difference in match/no-match, form, or the bytes that the
//    address and the user name cover is a bug in one of them.
//  - The input as a user name that the server logs in each form, from each
//    of a few addresses: the address found must be the real one, wherever
//    the name tries to move it, unless the line reaches the server's cut.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/monitor/recognition/failure_pattern.h"
#include "tests/printable.h"

namespace {

using tarnwick::monitor::FailureForm;
using tarnwick::monitor::FailureMatch;
using tarnwick::test::Printable;

[[noreturn]] void Fail(const std::string& why, std::string_view message) {
  std::fprintf(stderr, "failure pattern: %s in \"%s\"\n", why.c_str(), Printable(message).c_str());
  __builtin_trap();
}

#define ADDRESS R"(([\d\.:a-fA-F]+(?:%\S+)?))"

// Each form's regex: group 1 the user name, group 2 the address, except for
// PAM's line, where the address comes first.
struct Form {
  FailureForm form;
  const char* regex;
  bool address_first;
};
constexpr Form kForms[] = {
    {FailureForm::kFailedMethod,
     R"(Failed \S+ for (?:invalid user )?(.*) from )" ADDRESS R"( port \d+ ssh2)", false},
    {FailureForm::kPamFailure,
     R"(pam_unix\(sshd:auth\): authentication failure; logname=\S* uid=\d* euid=\d* tty=\S* )"
     R"(ruser=\S* rhost=)" ADDRESS R"((?:  user=(.*))?)",
     true},
    {FailureForm::kInvalidUser, R"(Invalid user (.*) from )" ADDRESS R"( port \d+)", false},
    {FailureForm::kMaxAttempts,
     R"(error: maximum authentication attempts exceeded for (?:invalid user )?(.*) from )" ADDRESS
     R"( port \d+ ssh2 \[preauth\])",
     false},
    {FailureForm::kClosedUnaccepted,
     R"(Connection closed by (?:authenticating|invalid) user (.*) )" ADDRESS
     R"( port \d+ \[preauth\])",
     false},
    {FailureForm::kPamError,
     R"(error: PAM: Authentication failure for (?:illegal user )?(.*) from )" ADDRESS, false},
};

const std::vector<RE2*>& Compiled() {
  static const auto* const compiled = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);  // one byte, one character
    options.set_dot_nl(true);
    auto* all = new std::vector<RE2*>;
    for (const Form& f : kForms) {
      all->push_back(new RE2(f.regex, options));
      if (!all->back()->ok()) Fail("regex: " + all->back()->error(), f.regex);
    }
    return all;
  }();
  return *compiled;
}

bool OracleMatch(std::string_view message, FailureMatch* match) {
  if (message.size() >= tarnwick::monitor::kServerLineLimit) return false;
  for (size_t i = 0; i < std::size(kForms); ++i) {
    re2::StringPiece groups[3];
    if (!Compiled()[i]->Match(re2::StringPiece(message.data(), message.size()), 0, message.size(),
                              RE2::ANCHOR_BOTH, groups, 3)) {
      continue;
    }
    const auto view = [](re2::StringPiece p) { return std::string_view(p.data(), p.size()); };
    match->form = kForms[i].form;
    match->address = view(groups[kForms[i].address_first ? 1 : 2]);
    match->user = view(groups[kForms[i].address_first ? 2 : 1]);
    return true;
  }
  return false;
}

// Same form and the same bytes of the message, not merely equal text. An
// empty user name may be anywhere (RE2 leaves an absent group null).
bool Same(std::string_view message, const FailureMatch& a, const FailureMatch& b) {
  const auto at = [&](std::string_view v) { return v.data() - message.data(); };
  return a.form == b.form && a.address.size() == b.address.size() &&
         at(a.address) == at(b.address) && a.user.size() == b.user.size() &&
         (a.user.empty() || at(a.user) == at(b.user));
}

void HoldToOracle(std::string_view message) {
  FailureMatch scanned, oracle;
  const bool s = tarnwick::monitor::MatchFailedAttempt(message, &scanned);
  const bool o = OracleMatch(message, &oracle);
  if (s != o)
    Fail(std::string("scanner ") + (s ? "matches" : "does not") + ", RE2 " +
             (o ? "matches" : "does not"),
         message);
  if (s && !Same(message, scanned, oracle)) {
    Fail("scanner address \"" + Printable(scanned.address) + "\" user \"" +
             Printable(scanned.user) + "\", RE2 \"" + Printable(oracle.address) + "\" \"" +
             Printable(oracle.user) + "\"",
         message);
  }
}

// The server's line of each form for `user` from `address`.
std::vector<std::pair<FailureForm, std::string>> Logged(const std::string& user,
                                                        const std::string& address) {
  return {
      {FailureForm::kFailedMethod,
       "Failed password for " + user + " from " + address + " port 22 ssh2"},
      {FailureForm::kFailedMethod, "Failed keyboard-interactive/pam for invalid user " + user +
                                       " from " + address + " port 22 ssh2"},
      {FailureForm::kPamFailure,
       "pam_unix(sshd:auth): authentication failure; logname= uid=0 euid=0 tty=ssh ruser= rhost=" +
           address + "  user=" + user},
      {FailureForm::kInvalidUser, "Invalid user " + user + " from " + address + " port 22"},
      {FailureForm::kMaxAttempts,
       "error: maximum authentication attempts exceeded for invalid user " + user + " from " +
           address + " port 22 ssh2 [preauth]"},
      {FailureForm::kClosedUnaccepted,
       "Connection closed by authenticating user " + user + " " + address + " port 22 [preauth]"},
      {FailureForm::kPamError,
       "error: PAM: Authentication failure for " + user + " from " + address},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  HoldToOracle(input);
  for (const std::string address : {"198.18.0.7", "2001:db8::7", "fe80::1%eth0"}) {
    for (const auto& [form, line] : Logged(input, address)) {
      HoldToOracle(line);
      FailureMatch match;
      const bool matched = tarnwick::monitor::MatchFailedAttempt(line, &match);
      if (line.size() >= tarnwick::monitor::kServerLineLimit) {
        if (matched) Fail("a line as long as the cut matches", line);
        continue;
      }
      if (!matched) Fail("the server's own line does not match", line);
      if (match.form != form || match.address != address) {
        Fail("address \"" + Printable(match.address) + "\" is not \"" + address + "\"", line);
      }
    }
  }
  return 0;
}
