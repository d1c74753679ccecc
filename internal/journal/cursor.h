#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::journal {

// The parts of an entry's cursor text, as libsystemd writes it
// ("s=<seqnum id>;i=<seqnum, hex>;b=<boot id>;m=<monotonic, hex>;t=<realtime,
// hex>;x=<hash of the fields>"); views into the text. A part the text lacks
// is empty (the sequence number: nothing).
struct Cursor {
  std::string_view seqnum_id;
  std::optional<uint64_t> seqnum;
  std::string_view boot;
  std::string_view monotonic;
  std::string_view realtime;
  std::string_view hash;

  static Cursor Parse(std::string_view text);

  // What makes an entry the same entry wherever it is stored: its boot, its
  // two times and the hash of its fields ("b=..;m=..;t=..;x=..;"). The
  // sequence numbers are left out: they are the writer's, new for an entry
  // stored again. Empty when one of the four is missing.
  std::string Identity() const;
};

}  // namespace tarnwick::journal
