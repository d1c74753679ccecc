#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/status.h"

namespace tarnwick::monitor {

// Keeps the text of the seen sources across runs.
class SeenStore {
 public:
  virtual ~SeenStore() = default;
  // What was saved last; `*missing` when nothing ever was.
  virtual base::Status LoadSeen(std::string* text, bool* missing) = 0;
  // Saves `text` whole, in place of what was saved.
  virtual base::Status SaveSeen(std::string_view text) = 0;
  // Adds `lines` at the end of what the last SaveSeen of this store saved,
  // and of what was added to it since; an error when that is not there as
  // it was left, or the lines could not all be added (then the next save
  // must be whole).
  virtual base::Status AppendSeen(std::string_view lines) = 0;
};

// The largest file of seen sources that is read: above twice what the pairs
// kept at their bound can take (kSeenBound), the most that a file with the
// pairs added to it since it was last written whole can hold.
inline constexpr size_t kLargestSeenFile = 16 << 20;

}  // namespace tarnwick::monitor
