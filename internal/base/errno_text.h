#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::base {

// The words for a positive error number, independent of the locale: "no such
// file or directory" for 2, "RFS specific error" for 73, and "errno N" for
// numbers without a description (41, 58, 133 and up, and anything <= 0).
// Wider than int, so that the negation of any int result fits.
std::string ErrnoText(int64_t number);

}  // namespace tarnwick::base
