#include "internal/monitor/recognition/failure_pattern.h"

#include "internal/monitor/recognition/login_pattern.h"

namespace tarnwick::monitor {
namespace {

// A byte of a word: not tab, line feed, form feed, carriage return or space.
bool IsWordByte(unsigned char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Each Cut takes a piece off one end of `*text` and, when the piece is not
// there, returns false; what it leaves in `*text` is then unspecified.

bool CutPrefix(std::string_view* text, std::string_view prefix) {
  if (!text->starts_with(prefix)) return false;
  text->remove_prefix(prefix.size());
  return true;
}

bool CutSuffix(std::string_view* text, std::string_view suffix) {
  if (!text->ends_with(suffix)) return false;
  text->remove_suffix(suffix.size());
  return true;
}

// " port P" at the end, P one or more digits.
bool CutPort(std::string_view* text) {
  size_t digits = 0;
  while (digits < text->size() &&
         IsDigit(static_cast<unsigned char>((*text)[text->size() - 1 - digits]))) {
    ++digits;
  }
  if (digits == 0) return false;
  text->remove_suffix(digits);
  return CutSuffix(text, " port");
}

// " A" at the end: A is all that follows the last space, and must be an
// address whole.
bool CutAddress(std::string_view* text, std::string_view* address) {
  const size_t space = text->rfind(' ');
  if (space == std::string_view::npos) return false;
  *address = text->substr(space + 1);
  if (address->empty() || AddressLength(*address) != address->size()) return false;
  text->remove_suffix(address->size() + 1);
  return true;
}

// The number of bytes at the start of `text` that satisfy `in_class`.
template <typename Class>
size_t RunLength(std::string_view text, Class in_class) {
  size_t n = 0;
  while (n < text.size() && in_class(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

// Takes `name` and a value of bytes that `in_class` admits (none or more)
// off the start of `*rest`.
template <typename Class>
bool CutField(std::string_view* rest, std::string_view name, Class in_class) {
  if (!CutPrefix(rest, name)) return false;
  rest->remove_prefix(RunLength(*rest, in_class));
  return true;
}

// The user name, what is left, with the server's word for an unknown user
// taken off its start.
std::string_view User(std::string_view rest, std::string_view unknown) {
  CutPrefix(&rest, unknown);
  return rest;
}

// "Failed M for [invalid user ]U from A port P ssh2".
bool FailedMethod(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "Failed ") || !CutSuffix(&rest, " ssh2") || !CutPort(&rest) ||
      !CutAddress(&rest, &match->address) || !CutSuffix(&rest, " from")) {
    return false;
  }
  // The method is the server's word.
  const size_t method = RunLength(rest, IsWordByte);
  rest.remove_prefix(method);
  if (method == 0 || !CutPrefix(&rest, " for ")) return false;
  match->user = User(rest, "invalid user ");
  return true;
}

// "Invalid user U from A port P".
bool InvalidUser(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "Invalid user ") || !CutPort(&rest) ||
      !CutAddress(&rest, &match->address) || !CutSuffix(&rest, " from")) {
    return false;
  }
  match->user = rest;
  return true;
}

// "error: maximum authentication attempts exceeded for [invalid user ]U from
// A port P ssh2 [preauth]".
bool MaxAttempts(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "error: maximum authentication attempts exceeded for ") ||
      !CutSuffix(&rest, " ssh2 [preauth]") || !CutPort(&rest) ||
      !CutAddress(&rest, &match->address) || !CutSuffix(&rest, " from")) {
    return false;
  }
  match->user = User(rest, "invalid user ");
  return true;
}

// "error: PAM: Authentication failure for [illegal user ]U from A".
bool PamError(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "error: PAM: Authentication failure for ") ||
      !CutAddress(&rest, &match->address) || !CutSuffix(&rest, " from")) {
    return false;
  }
  match->user = User(rest, "illegal user ");
  return true;
}

// "Connection closed by authenticating user U A port P [preauth]", or "by
// invalid user U ...". Without a user ("Connection closed by A port P
// [preauth]") the client never said whom it would log in as: no attempt.
bool ClosedUnaccepted(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "Connection closed by ") || !CutSuffix(&rest, " [preauth]") ||
      !CutPort(&rest) || !CutAddress(&rest, &match->address)) {
    return false;
  }
  if (!CutPrefix(&rest, "authenticating user ") && !CutPrefix(&rest, "invalid user ")) {
    return false;
  }
  match->user = rest;
  return true;
}

// "pam_unix(sshd:auth): authentication failure; logname=L uid=N euid=N
// tty=T ruser=R rhost=A[  user=U]". The fields before rhost are set by the
// server and PAM, none by the client (the server sets no ruser), and each is
// read as one word, so the first "rhost=" is the real one; the user name
// comes last.
bool PamFailure(std::string_view rest, FailureMatch* match) {
  if (!CutPrefix(&rest, "pam_unix(sshd:auth): authentication failure;") ||
      !CutField(&rest, " logname=", IsWordByte) || !CutField(&rest, " uid=", IsDigit) ||
      !CutField(&rest, " euid=", IsDigit) || !CutField(&rest, " tty=", IsWordByte) ||
      !CutField(&rest, " ruser=", IsWordByte) || !CutPrefix(&rest, " rhost=")) {
    return false;
  }
  const size_t address = AddressLength(rest);
  if (address == 0) return false;
  match->address = rest.substr(0, address);
  rest.remove_prefix(address);
  if (rest.empty()) {
    match->user = {};
    return true;
  }
  if (!CutPrefix(&rest, "  user=")) return false;
  match->user = rest;
  return true;
}

}  // namespace

bool MatchFailedAttempt(std::string_view message, FailureMatch* match) {
  // The first byte tells which form a message may be, so most lines cost
  // one comparison.
  if (message.empty()) return false;
  const auto is = [&](FailureForm form, bool matched) {
    if (matched) match->form = form;
    return matched;
  };
  switch (message[0]) {
    case 'F':
      return is(FailureForm::kFailedMethod, FailedMethod(message, match));
    case 'I':
      return is(FailureForm::kInvalidUser, InvalidUser(message, match));
    case 'p':
      return is(FailureForm::kPamFailure, PamFailure(message, match));
    case 'C':
      return is(FailureForm::kClosedUnaccepted, ClosedUnaccepted(message, match));
    case 'e':
      return is(FailureForm::kMaxAttempts, MaxAttempts(message, match)) ||
             is(FailureForm::kPamError, PamError(message, match));
    default:
      return false;
  }
}

}  // namespace tarnwick::monitor
