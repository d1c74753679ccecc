#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/journal/host_files.h"
#include "internal/monitor/follow/source.h"

namespace tarnwick::monitor {

class Reporter;

// A collector's directory of many hosts' journal files as a source: a host
// for each sender (by journal-remote's file names), whose files are compared
// by device and inode, so that a file replaced under the same name is a new
// set. Its directory's inotify watch tells which files were written; a file
// that cannot be read is said once and left out, and the host's other files
// are read.
class DirectorySource final : public Source {
 public:
  // After a notice, how long the loop gathers the notices of other hosts
  // before it reads those written; after a host was read to its end, how
  // long before it is read again.
  static constexpr std::chrono::milliseconds kNoticeSettle{20};
  static constexpr std::chrono::milliseconds kHostRest{100};

  // Opens a reader of the journal files `paths`.
  using OpenFiles = std::function<base::Status(const std::vector<std::string>& paths,
                                               std::unique_ptr<journal::Reader>* out)>;

  // Opens the directory and its watch; `*missing`: it is not there yet.
  using OpenDirectory =
      std::function<base::Status(std::unique_ptr<journal::HostDirectory>*, bool* missing)>;

  // `reporter` must outlive it, as must `stores`, which may be null (no
  // places kept across runs).
  // `directory_name` names the directory in what is said of it.
  DirectorySource(std::string directory_name, OpenDirectory open_directory, OpenFiles open_files,
                  HostStores* stores, Reporter* reporter);
  ~DirectorySource() override;

  base::Status Open() override;
  std::vector<Host> Hosts() override;
  base::Status OpenReader(const std::string& key, std::unique_ptr<journal::Reader>* out) override;
  bool FailureSaid(const std::string& key) override;
  bool FilesChanged(const std::string& key, journal::Reader* reader) override;
  bool Sweep() override;
  void Wait(std::chrono::milliseconds longest, journal::Reader* reader, Changes* changes) override;
  Pace WaitPace() const override;
  PositionStore* StoreOf(const std::string& key, base::Status* error) override;
  bool NewInWholeAtStart() override;
  void Closed(const std::string& key) override;
  std::optional<uint64_t> JoinedAt(const std::string& key) override;

 private:
  struct Files {
    std::string name;
    std::vector<journal::JournalFile> now;     // as Hosts last found them
    std::vector<journal::JournalFile> opened;  // of the last OpenReader, skipped ones left out
    std::set<std::string> skipped;             // paths left out as unreadable, until tried again
    std::set<std::string> said;                // paths said to be unreadable, not said again
    bool failure_said = false;
    std::unique_ptr<PositionStore> store;
  };

  // Tries each of `paths` alone, says those that cannot be read, and opens
  // the others.
  base::Status OpenEachReadable(Files& files, const std::vector<std::string>& paths,
                                base::Status first, std::unique_ptr<journal::Reader>* out);

  const std::string directory_name_;
  const OpenDirectory open_directory_;
  std::unique_ptr<journal::HostDirectory> directory_;  // once opened
  const OpenFiles open_files_;
  HostStores* const stores_;
  Reporter* const reporter_;
  std::map<std::string, Files> hosts_;  // by key
  // Every file found, to its host's key; looked up by the paths of a wait.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view path) const { return std::hash<std::string_view>()(path); }
  };
  std::unordered_map<std::string, std::string, PathHash, std::equal_to<>> key_of_path_;
  bool store_failure_said_ = false;
  int sweeps_ = 0;
};

// How many sweeps (seconds) go by before files that could not be read are
// tried again: a file made readable, or a descriptor freed, is taken up
// then without a restart.
inline constexpr int kUnreadableRetrySweeps = 10;

}  // namespace tarnwick::monitor
