#include "internal/monitor/recognition/login_pattern.h"

namespace tarnwick::monitor {
namespace {

bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAddressByte(unsigned char c) {
  return IsDigit(c) || c == '.' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Takes the longest non-empty run of bytes from `*rest` that satisfy `in_class`
// and is followed by `literal`; on success moves `*rest` past the literal.
template <typename Class>
bool Run(std::string_view* rest, Class in_class, std::string_view literal, std::string_view* run) {
  size_t n = 0;
  while (n < rest->size() && in_class(static_cast<unsigned char>((*rest)[n]))) ++n;
  if (n == 0 || rest->substr(n, literal.size()) != literal) return false;
  *run = rest->substr(0, n);
  rest->remove_prefix(n + literal.size());
  return true;
}

bool MatchAt(std::string_view rest, LoginMatch* match) {
  const auto non_space = [](unsigned char c) { return !IsSpace(c); };
  return Run(&rest, non_space, " for ", &match->method) &&
         Run(&rest, non_space, " from ", &match->user) &&
         Run(&rest, IsAddressByte, " port ", &match->address) &&
         Run(&rest, IsDigit, "", &match->port);
}

}  // namespace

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
