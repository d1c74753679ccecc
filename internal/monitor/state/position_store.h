#pragma once

#include <memory>
#include <optional>
#include <string_view>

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
  // Saves have paused: what a store keeps open between them is let go.
  virtual void Rest() {}
};

// Keeps the position of each of many hosts' journals (a collector's).
class HostStores {
 public:
  virtual ~HostStores() = default;
  // The store of the host `key`; null when there can be none, the cause in
  // `*error`.
  virtual std::unique_ptr<PositionStore> HostStore(std::string_view key, base::Status* error) = 0;
  // Whether positions of hosts were kept here before this run.
  virtual bool KeptHosts() = 0;
};

}  // namespace tarnwick::monitor
