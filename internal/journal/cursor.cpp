#include "internal/journal/cursor.h"

#include <charconv>

namespace tarnwick::journal {

Cursor Cursor::Parse(std::string_view text) {
  Cursor cursor;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(';', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    at = end + 1;
    if (part.size() < 2 || part[1] != '=') continue;
    const std::string_view value = part.substr(2);
    switch (part[0]) {
      case 's':
        cursor.seqnum_id = value;
        break;
      case 'i': {
        uint64_t number = 0;
        const auto [ptr, error] =
            std::from_chars(value.data(), value.data() + value.size(), number, 16);
        if (error == std::errc() && ptr == value.data() + value.size() && !value.empty()) {
          cursor.seqnum = number;
        }
        break;
      }
      case 'b':
        cursor.boot = value;
        break;
      case 'm':
        cursor.monotonic = value;
        break;
      case 't':
        cursor.realtime = value;
        break;
      case 'x':
        cursor.hash = value;
        break;
      default:
        break;
    }
  }
  return cursor;
}

std::string Cursor::Identity() const {
  if (boot.empty() || monotonic.empty() || realtime.empty() || hash.empty()) return {};
  std::string identity;
  for (const auto& [name, value] : {std::pair{"b=", boot}, std::pair{"m=", monotonic},
                                    std::pair{"t=", realtime}, std::pair{"x=", hash}}) {
    identity += name;
    identity += value;
    identity += ';';
  }
  return identity;
}

}  // namespace tarnwick::journal
