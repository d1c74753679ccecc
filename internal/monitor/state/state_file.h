#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/base/status.h"
#include "internal/monitor/state/position_store.h"
#include "internal/monitor/state/safe_file.h"
#include "internal/monitor/state/seen_store.h"

namespace tarnwick::monitor {

// The position kept in one file "<name>" of a directory: three lines,
// "cursor=<cursor>", "realtime=<usec>" and "monotonic=<usec>", then
// "place=any" for a place only, and line feeds after them, if any, to the
// file's length. The first save writes a new file
// "<name>.new" beside it, made afresh (never through a link or into anything
// but a new regular file), and renames it over the old; the saves after it
// write that same file in place, in one write from its start, while it is
// still the file under its name (else they replace it anew). A kill never
// leaves half of one, and a save costs no new inode: a collector saves a
// host's place after each of its logins, and a rename over a file costs a
// flush of its data and the freeing of the old one's blocks. Between saves
// that come often the file stays open for writing, until Rest: a save then
// costs a look at its name and a write.
class PositionFile final : public PositionStore {
 public:
  // `directory_fd` must outlive it; `directory` names it in errors.
  PositionFile(int directory_fd, const std::string& directory, std::string name);
  PositionFile(const PositionFile&) = delete;
  PositionFile& operator=(const PositionFile&) = delete;
  ~PositionFile() override { PositionFile::Rest(); }

  // No file yet: OK and nothing. A file that cannot be read, that is not a
  // regular file (a link, a FIFO, ...), or that is not in the form above:
  // an error naming the file.
  base::Status Load(std::optional<Position>* out) override;
  base::Status Save(const Position& position) override;
  void Rest() override;

 private:
  const int directory_fd_;
  const std::string name_;
  const std::string temporary_name_;
  const std::string path_;
  const std::string temporary_path_;
  // The file as the last replace made it, and how long it is now.
  MadeFile made_;
  int held_fd_ = -1;  // that file, open for writing since a save, until Rest
};

// What a daemon keeps across runs, in a directory: the position of the entry
// handled last ("position", a PositionFile), the sources seen
// ("seen-sources", by the same rules: replaced by a new file, added to only
// while it is still the file this run made, as long as it was left) and, on
// a collector, each host's position ("hosts/<host>.position"). The directory
// is locked for as long as the state file is open, so that two daemons never
// write over each other's files.
class StateFile final : public PositionStore, public SeenStore, public HostStores {
 public:
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;
  ~StateFile() override;

  // Opens `directory` and takes its lock. Fails when the directory cannot
  // be opened ("cannot open <dir>: ..."), or is locked by another process
  // ("<dir>: held by another process", and then `*held` is set).
  static base::Status Open(const std::string& directory, std::unique_ptr<StateFile>* out,
                           bool* held);

  base::Status Load(std::optional<Position>* out) override { return position_.Load(out); }
  base::Status Save(const Position& position) override { return position_.Save(position); }
  void Rest() override { position_.Rest(); }

  // The seen sources' file, as it is; no file: `*missing`.
  base::Status LoadSeen(std::string* text, bool* missing) override;
  base::Status SaveSeen(std::string_view text) override;
  base::Status AppendSeen(std::string_view lines) override;

  // The store of the host `key` (any text: it is escaped into a file name),
  // in "hosts", which is made (mode 0700) when missing. Null when "hosts"
  // cannot be made or opened, or is not a directory of its own (a link): the
  // cause is in `*error`.
  std::unique_ptr<PositionStore> HostStore(std::string_view key, base::Status* error) override;
  // Whether "hosts" held a host's position when it was first looked at: a
  // collector that has run here before.
  bool KeptHosts() override;

 private:
  StateFile(std::string directory, int directory_fd);
  base::Status OpenHosts();

  const std::string directory_;
  const int directory_fd_;  // holds the lock
  PositionFile position_;
  const std::string seen_path_;
  const std::string seen_temporary_path_;
  MadeFile seen_made_;  // by the last SaveSeen
  int hosts_fd_ = -1;   // "hosts", once opened
  bool kept_hosts_ = false;
};

}  // namespace tarnwick::monitor
