// zone_probe UNIX_SECONDS NANOS: prints the time text form, the card time and
// the RFC 3339 form of that instant in the process's local zone, one a line.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/clock.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const tarnwick::base::TimePoint t{std::strtoll(argv[1], nullptr, 10),
                                    static_cast<int32_t>(std::strtol(argv[2], nullptr, 10)),
                                    tarnwick::base::LocalZone(), std::nullopt};
  std::string out;
  tarnwick::base::AppendTimeText(&out, t);
  out += '\n';
  tarnwick::base::AppendCardTime(&out, t);
  out += '\n';
  tarnwick::base::AppendRFC3339(&out, t);
  out += '\n';
  fputs(out.c_str(), stdout);
  return 0;
}
