#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/status.h"
#include "internal/monitor/follower.h"

namespace tarnwick::monitor {

// The position of the entry handled last, kept across runs in a file
// "position" of a directory: three lines, "cursor=<cursor>",
// "realtime=<usec>" and "monotonic=<usec>". A save writes a new file beside
// it and renames it over the old, so a reader never sees half of one.
class StateFile final : public PositionStore {
 public:
  explicit StateFile(const std::string& directory);

  // The state file of the service's state directory, the first of the paths
  // in $STATE_DIRECTORY (systemd sets it from StateDirectory=); null when the
  // variable is unset or empty, as outside a service manager.
  static std::unique_ptr<StateFile> FromEnvironment();

  // No file yet: OK and nothing. A file that cannot be read, or that is not
  // in the form above: an error naming the file.
  base::Status Load(std::optional<Position>* out) override;
  base::Status Save(const Position& position) override;

 private:
  const std::string path_;
  const std::string temporary_path_;
};

}  // namespace tarnwick::monitor
