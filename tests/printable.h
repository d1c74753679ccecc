#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace tarnwick::test {

// `bytes` for a failure message: printable ASCII as it is, every other byte,
// '"' and '\' as \xNN.
inline std::string Printable(std::string_view bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// The same in double quotes.
inline std::string Quoted(std::string_view bytes) { return "\"" + Printable(bytes) + "\""; }

}  // namespace tarnwick::test
