#include "internal/monitor/recognition/login_pattern.h"

namespace tarnwick::monitor {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsNonSpace(unsigned char c) { return !IsSpace(c); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAddressByte(unsigned char c) {
  return IsDigit(c) || c == '.' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The number of bytes at the start of `text` that satisfy `in_class`.
template <typename Class>
size_t RunLength(std::string_view text, Class in_class) {
  size_t n = 0;
  while (n < text.size() && in_class(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

// Takes the first `n` bytes (at least one) of `*rest` as `*run` when
// `literal` follows them; on success moves `*rest` past the literal.
bool Take(std::string_view* rest, size_t n, std::string_view literal, std::string_view* run) {
  if (n == 0 || rest->substr(n, literal.size()) != literal) return false;
  *run = rest->substr(0, n);
  rest->remove_prefix(n + literal.size());
  return true;
}

bool MatchAt(std::string_view rest, LoginMatch* match) {
  return Take(&rest, RunLength(rest, IsNonSpace), " for ", &match->method) &&
         Take(&rest, RunLength(rest, IsNonSpace), " from ", &match->user) &&
         Take(&rest, AddressLength(rest), " port ", &match->address) &&
         Take(&rest, RunLength(rest, IsDigit), "", &match->port);
}

}  // namespace

size_t AddressLength(std::string_view text) {
  const size_t address = RunLength(text, IsAddressByte);
  if (address == 0 || address == text.size() || text[address] != '%') return address;
  const size_t zone = RunLength(text.substr(address + 1), IsNonSpace);
  // "%" with no zone after it: '%' is then what follows the address, and
  // only " port " may.
  return zone == 0 ? 0 : address + 1 + zone;
}

bool PassesKeywordTest(std::string_view message) {
  // The order of the searches does not change the answer; "Failed password"
  // comes before "authentication failure" because a password-guessing flood
  // is made of it, and its capital F has few false starts.
  return message.find("Accepted") != std::string_view::npos ||
         message.find("Failed password") != std::string_view::npos ||
         message.find("authentication failure") != std::string_view::npos;
}

bool MatchAcceptedLogin(std::string_view message, LoginMatch* match) {
  constexpr std::string_view kLead = "Accepted ";
  return message.starts_with(kLead) && MatchAt(message.substr(kLead.size()), match);
}

}  // namespace tarnwick::monitor
