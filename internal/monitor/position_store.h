#pragma once

#include <optional>

#include "internal/base/status.h"
#include "internal/journal/reader.h"

namespace tarnwick::monitor {

using journal::Position;

// Keeps the position of the entry handled last across runs.
class PositionStore {
 public:
  virtual ~PositionStore() = default;
  // The position saved last; nothing when none was ever saved.
  virtual base::Status Load(std::optional<Position>* out) = 0;
  // Saves `position`, whose cursor is never empty.
  virtual base::Status Save(const Position& position) = 0;
};

}  // namespace tarnwick::monitor
