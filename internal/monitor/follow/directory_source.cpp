#include "internal/monitor/follow/directory_source.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {

DirectorySource::DirectorySource(OpenDirectory open_directory, OpenFiles open_files,
                                 HostStores* stores, Reporter* reporter)
    : open_directory_(std::move(open_directory)),
      open_files_(std::move(open_files)),
      stores_(stores),
      reporter_(reporter) {}

DirectorySource::~DirectorySource() = default;

base::Status DirectorySource::Open() {
  if (directory_ != nullptr) return base::Status::OK();
  return open_directory_(&directory_);
}

std::vector<Source::Host> DirectorySource::Hosts() {
  std::vector<Host> hosts;
  key_of_path_.clear();
  for (auto& [key, found] : directory_->Scan()) {
    Files& files = hosts_[key];
    files.name = found.name;
    files.now = std::move(found.files);
    // A file said to be unreadable stays left out while it is there.
    std::erase_if(files.skipped, [&files](const std::string& path) {
      return std::none_of(files.now.begin(), files.now.end(),
                          [&path](const journal::JournalFile& f) { return f.path == path; });
    });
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
    reporter_->Failed(Failure::kSkipJournalFile, path + ": " + why.message());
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
  const Files& files = hosts_[key];
  std::vector<journal::JournalFile> readable = files.now;
  std::erase_if(readable,
                [&files](const journal::JournalFile& f) { return files.skipped.contains(f.path); });
  return readable != files.opened;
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
          .stand_again_at_each_notice = false};
}

bool DirectorySource::Sweep() { return directory_->Rewatch(); }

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
