#include "internal/monitor/follow/directory_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

DirectorySource::DirectorySource(std::string directory_name, OpenDirectory open_directory,
                                 OpenFiles open_files, HostStores* stores, Reporter* reporter)
    : directory_name_(std::move(directory_name)),
      open_directory_(std::move(open_directory)),
      open_files_(std::move(open_files)),
      stores_(stores),
      reporter_(reporter) {}

DirectorySource::~DirectorySource() = default;

base::Status DirectorySource::Open() {
  if (directory_ != nullptr) return base::Status::OK();
  bool missing = false;
  if (base::Status s = open_directory_(&directory_, &missing); !s.ok()) return s;
  // A collector's directory is made by the first upload: the daemon waits
  // for it, ready, and follows it once it is there.
  if (missing) reporter_->WaitingForDirectory(directory_name_);
  return base::Status::OK();
}

std::vector<Source::Host> DirectorySource::Hosts() {
  std::vector<Host> hosts;
  key_of_path_.clear();
  for (auto& [key, found] : directory_->Scan()) {
    Files& files = hosts_[key];
    files.name = found.name;
    files.now = std::move(found.files);
    // A file said to be unreadable stays left out while it is there, until
    // it is tried again.
    const auto gone = [&files](const std::string& path) {
      return std::none_of(files.now.begin(), files.now.end(),
                          [&path](const journal::JournalFile& f) { return f.path == path; });
    };
    std::erase_if(files.skipped, gone);
    std::erase_if(files.said, gone);
    for (const journal::JournalFile& file : files.now) key_of_path_[file.path] = key;
    hosts.push_back({.key = key, .name = files.name, .local = false});
  }
  // A host whose files are all gone keeps what it has open, until they come back.
  return hosts;
}

base::Status DirectorySource::OpenReader(const std::string& key,
                                         std::unique_ptr<journal::Reader>* out) {
  Files& files = hosts_[key];
  files.failure_said = false;
  std::vector<std::string> paths;
  std::vector<journal::JournalFile> opened;
  for (const journal::JournalFile& file : files.now) {
    if (files.skipped.contains(file.path)) continue;
    paths.push_back(file.path);
    opened.push_back(file);
  }
  base::Status status =
      paths.empty() ? base::Status::Error("no journal file to read") : open_files_(paths, out);
  if (!status.ok()) status = OpenEachReadable(files, paths, std::move(status), out);
  if (status.ok()) {
    std::erase_if(
        opened, [&files](const journal::JournalFile& f) { return files.skipped.contains(f.path); });
    files.opened = std::move(opened);
  } else {
    // Every file was said to be unreadable, or there was none.
    files.failure_said = files.skipped.size() == files.now.size();
  }
  return status;
}

base::Status DirectorySource::OpenEachReadable(Files& files, const std::vector<std::string>& paths,
                                               base::Status first,
                                               std::unique_ptr<journal::Reader>* out) {
  // A file that cannot be read is said once and left out; one that is gone
  // since the scan (a vacuum) is no fault, and its going is seen anyway.
  const auto skip = [this, &files](const std::string& path, const base::Status& why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    if (files.said.insert(path).second) {
      reporter_->Failed(Failure::kSkipJournalFile, path + ": " + why.message());
    }
    files.skipped.insert(path);
  };
  if (paths.size() == 1) skip(paths[0], first);
  if (paths.size() <= 1) return first;
  // One file that cannot be read fails the whole open: each is tried alone.
  std::vector<std::string> readable;
  for (const std::string& path : paths) {
    std::unique_ptr<journal::Reader> alone;
    if (base::Status s = open_files_({path}, &alone); s.ok()) {
      readable.push_back(path);
    } else {
      skip(path, s);
    }
  }
  if (readable.empty()) return first;
  return open_files_(readable, out);
}

bool DirectorySource::FailureSaid(const std::string& key) { return hosts_[key].failure_said; }

bool DirectorySource::FilesChanged(const std::string& key, journal::Reader* /*reader*/) {
  // The files there now that are not left out, against those opened.
  const Files& files = hosts_[key];
  size_t opened = 0;
  for (const journal::JournalFile& file : files.now) {
    if (files.skipped.contains(file.path)) continue;
    if (opened == files.opened.size() || !(file == files.opened[opened])) return true;
    ++opened;
  }
  return opened != files.opened.size();
}

void DirectorySource::Wait(std::chrono::milliseconds longest, journal::Reader* /*reader*/,
                           Changes* out) {
  const journal::HostDirectory::Changes& changes = directory_->Wait(longest);
  bool told = changes.names;
  out->hosts = out->hosts || changes.names;
  for (const std::string_view path : changes.written) {
    told = true;
    const auto known = key_of_path_.find(path);
    if (known == key_of_path_.end()) {
      out->hosts = true;  // a file that was empty, or is new: a new set of files
    } else {
      out->written.push_back(known->second);
    }
  }
  out->told = out->told || told;
}

Source::Pace DirectorySource::WaitPace() const {
  // A host's writer tells of each entry once it is written: the loop waits
  // a little after a notice to take in those of other hosts with it, one
  // wake for many; a host that writes all the time is read at most every
  // kHostRest, a few entries a look (each look costs libsystemd a lookup of
  // every match in the host's file); and a host that hides an entry is
  // stood again at the sweep, not at each of its writes.
  return {.settle = kNoticeSettle,
          .follow_ups = 0,
          .follow_up = std::chrono::milliseconds(0),
          .rest = kHostRest,
          .stand_again_at_once = false};
}

bool DirectorySource::Sweep() {
  if (++sweeps_ % kUnreadableRetrySweeps == 0) {
    // Files that could not be read are tried again (by the hosts' next
    // open, as their set now differs from the one opened); said again only
    // when they became readable and then failed anew.
    for (auto& [key, files] : hosts_) files.skipped.clear();
  }
  return directory_->Rewatch();
}

void DirectorySource::Closed(const std::string& key) { hosts_.erase(key); }

std::optional<uint64_t> DirectorySource::JoinedAt(const std::string& key) {
  // The birth of its oldest file, as the file system keeps it.
  std::optional<uint64_t> joined;
  for (const journal::JournalFile& file : hosts_[key].now) {
    struct statx st;
    if (statx(AT_FDCWD, file.path.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_BTIME,
              &st) != 0 ||
        (st.stx_mask & STATX_BTIME) == 0) {
      continue;
    }
    const uint64_t born =
        static_cast<uint64_t>(st.stx_btime.tv_sec) * 1'000'000 + st.stx_btime.tv_nsec / 1000;
    if (!joined || born < *joined) joined = born;
  }
  return joined;
}

PositionStore* DirectorySource::StoreOf(const std::string& key, base::Status* error) {
  if (stores_ == nullptr) return nullptr;
  Files& files = hosts_[key];
  if (files.store == nullptr) {
    files.store = stores_->HostStore(key, error);
    if (files.store == nullptr && !store_failure_said_) {
      reporter_->Failed(Failure::kLoadPosition, error->message());
      store_failure_said_ = true;
    }
  }
  return files.store.get();
}

bool DirectorySource::NewInWholeAtStart() { return stores_ != nullptr && stores_->KeptHosts(); }

}  // namespace tarnwick::monitor
