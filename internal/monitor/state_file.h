#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/status.h"
#include "internal/monitor/position_store.h"
#include "internal/monitor/seen_sources.h"

namespace tarnwick::monitor {

// The position of the entry handled last, kept across runs in a file
// "position" of a directory: three lines, "cursor=<cursor>",
// "realtime=<usec>" and "monotonic=<usec>". A save writes a new file
// "position.new" beside it, made afresh (never through a link or into
// anything but a new regular file), and renames it over the old, so a reader
// never sees half of one. The sources seen are kept beside it, in
// "seen-sources", by the same rules. The directory is locked for as long as
// the state file is open, so that two daemons never write over each other's
// files.
class StateFile final : public PositionStore, public SeenStore {
 public:
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile() override;

  // Opens `directory` and takes its lock. Fails when the directory cannot
  // be opened ("cannot open <dir>: ..."), or is locked by another process
  // ("<dir>: held by another process", and then `*held` is set).
  static base::Status Open(const std::string& directory, std::unique_ptr<StateFile>* out,
                           bool* held);

  // No file yet: OK and nothing. A file that cannot be read, that is not a
  // regular file (a link, a FIFO, ...), or that is not in the form above:
  // an error naming the file.
  base::Status Load(std::optional<Position>* out) override;
  base::Status Save(const Position& position) override;

  // The seen sources' file, as it is; no file: `*missing`.
  base::Status LoadSeen(std::string* text, bool* missing) override;
  base::Status SaveSeen(std::string_view text) override;

 private:
  StateFile(std::string directory, int directory_fd);

  const std::string directory_;
  const int directory_fd_;  // holds the lock
  const std::string path_;
  const std::string temporary_path_;
  const std::string seen_path_;
  const std::string seen_temporary_path_;
};

}  // namespace tarnwick::monitor
