#pragma once

#include <string>

namespace tarnwick::journal {

// The words for a positive error number, independent of the locale: "no such
// file or directory" for 2, "RFS specific error" for 73, and "errno N" for
// numbers without a description (41, 58, 133 and up, and anything <= 0).
std::string ErrnoText(int number);

}  // namespace tarnwick::journal
