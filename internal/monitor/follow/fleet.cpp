#include "internal/monitor/follow/fleet.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "internal/monitor/follow/progress.h"
#include "internal/monitor/output/report.h"

namespace tarnwick::monitor {
namespace {

// What makes an entry the same entry wherever it is stored: its boot, its
// two times and the hash of its fields, from its cursor
// ("s=..;i=..;b=<boot>;m=<mono>;t=<real>;x=<hash>"). The sequence numbers
// are left out: they are the collector's, new for an entry sent again.
// Empty when the cursor has not all four.
std::string IdentityOf(std::string_view cursor) {
  std::string identity;
  int parts = 0;
  for (size_t at = 0; at < cursor.size();) {
    size_t end = cursor.find(';', at);
    if (end == std::string_view::npos) end = cursor.size();
    const std::string_view part = cursor.substr(at, end - at);
    if (part.starts_with("b=") || part.starts_with("m=") || part.starts_with("t=") ||
        part.starts_with("x=")) {
      identity.append(part);
      identity += ';';
      ++parts;
    }
    at = end + 1;
  }
  return parts == 4 ? identity : std::string();
}

}  // namespace

struct Fleet::Host {
  journal::HostFiles files;       // as last scanned
  std::set<std::string> skipped;  // files said to be unreadable
  std::unique_ptr<PositionStore> store;
  std::unique_ptr<Progress> progress;
  std::unique_ptr<Follower> follower;  // with its journal open, or null
  bool busy = false;                   // may have entries to hand on
  std::deque<std::string> recent;      // identities of its latest logins, oldest first

  bool Recent(const std::string& identity) const {
    return std::find(recent.begin(), recent.end(), identity) != recent.end();
  }
  void Remember(std::string identity) {
    if (identity.empty()) return;
    recent.push_back(std::move(identity));
    if (recent.size() > kRecentPerHost) recent.pop_front();
  }
};

Fleet::Fleet(std::unique_ptr<journal::HostDirectory> directory, OpenFiles open_files,
             std::vector<journal::MatchBranch> matches, base::Pacing* pacing, Reporter* reporter,
             MakeProgress make_progress, HostStores* stores, const base::ServiceNotifier* notifier)
    : directory_(std::move(directory)),
      open_files_(std::move(open_files)),
      matches_(std::move(matches)),
      pacing_(pacing),
      reporter_(reporter),
      make_progress_(std::move(make_progress)),
      stores_(stores),
      keep_alive_(notifier, pacing) {}

Fleet::~Fleet() = default;

void Fleet::Open(uint64_t now_usec) {
  opened_usec_ = now_usec;
  // Hosts kept before: any host without a place of its own came while the
  // daemon was down, so all it holds is new.
  const bool kept_before = stores_ != nullptr && stores_->KeptHosts();
  for (auto& [key, files] : directory_->Scan()) AddHost(key, std::move(files), kept_before, {});
}

void Fleet::AddHost(const std::string& key, journal::HostFiles files, bool from_head,
                    std::set<std::string> skipped) {
  auto owned = std::make_unique<Host>();
  Host& host = *owned;
  host.files = std::move(files);
  host.skipped = std::move(skipped);
  for (const std::string& path : host.files.paths) by_path_[path] = &host;
  hosts_[key] = std::move(owned);
  if (stores_ != nullptr) {
    base::Status error = base::Status::OK();
    host.store = stores_->HostStore(key, &error);
    if (host.store == nullptr && !store_failure_said_) {
      reporter_->Failed(Failure::kLoadPosition, error.message());
      store_failure_said_ = true;
    }
  }
  host.progress = make_progress_(host.store.get());
  auto follower = std::make_unique<Follower>(
      [this, &host](std::unique_ptr<journal::Reader>* out) { return OpenFilesOf(host, out); },
      matches_, pacing_, reporter_, host.progress.get(), nullptr);
  follower->ShareTruncationNotice(&truncation_said_);
  if (base::Status s = follower->Open(opened_usec_, from_head); !s.ok()) {
    // Tried again when its files change. Files that cannot be read have
    // been said each.
    if (host.skipped.size() < host.files.paths.size()) {
      reporter_->Failed(Failure::kReopenJournal, s.message());
    }
    return;
  }
  if (const std::optional<Position>& place = host.progress->handled()) {
    host.Remember(IdentityOf(place->cursor));
  }
  host.follower = std::move(follower);
  host.busy = true;
}

base::Status Fleet::OpenFilesOf(Host& host, std::unique_ptr<journal::Reader>* out) {
  std::vector<std::string> paths;
  for (const std::string& path : host.files.paths) {
    if (!host.skipped.contains(path)) paths.push_back(path);
  }
  base::Status opened =
      paths.empty() ? base::Status::Error("no journal file to read") : open_files_(paths, out);
  // A file that cannot be read is said once and left out; one that is gone
  // since the scan (a vacuum) is no fault, and its going is seen anyway.
  const auto skip = [this, &host](const std::string& path, const base::Status& why) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    reporter_->Failed(Failure::kSkipJournalFile, path + ": " + why.message());
    host.skipped.insert(path);
  };
  if (opened.ok() || paths.size() <= 1) {
    if (!opened.ok() && paths.size() == 1) skip(paths[0], opened);
    return opened;
  }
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
  if (readable.empty()) return opened;
  return open_files_(readable, out);
}

void Fleet::Rescan() {
  std::map<std::string, journal::HostFiles> now = directory_->Scan();
  for (auto& [key, files] : now) {
    const auto known = hosts_.find(key);
    if (known == hosts_.end()) {
      AddHost(key, std::move(files), /*from_head=*/true, {});
      continue;
    }
    Host& host = *known->second;
    if (host.files.paths == files.paths) continue;
    // What the old files still hold is read before the new set is taken up:
    // a file that went (a vacuum) may hold the host's last entries.
    if (host.follower != nullptr) {
      while (Drain(host, kHostBatch)) {
      }
    }
    for (const std::string& path : host.files.paths) by_path_.erase(path);
    std::set<std::string> skipped;
    for (const std::string& path : host.skipped) {
      if (std::find(files.paths.begin(), files.paths.end(), path) != files.paths.end()) {
        skipped.insert(path);
      }
    }
    if (host.follower == nullptr || !host.progress->handled()) {
      // Never opened, or without a place yet: a first open, as when it came.
      // (Nothing handled means nothing to go on after; standing at a time
      // instead would pass over what a host whose clock is behind sends.)
      hosts_.erase(known);
      AddHost(key, std::move(files), /*from_head=*/true, std::move(skipped));
      continue;
    }
    host.skipped = std::move(skipped);
    host.files = std::move(files);
    for (const std::string& path : host.files.paths) by_path_[path] = &host;
    host.follower->Reopen();
    host.busy = true;
  }
  // A host whose files are all gone keeps its follower, which still reads
  // the files it has open, until its files come back.
}

bool Fleet::Drain(Host& host, int most) {
  const Follower::HandleEntry handle = [this, &host](const journal::Entry& entry, bool stored) {
    std::string identity = IdentityOf(entry.cursor);
    if (!identity.empty() && host.Recent(identity)) return Handled{};  // sent again
    const Handled handled = (*handle_)(entry, stored, host.files.name);
    if (handled.reported) host.Remember(std::move(identity));
    return handled;
  };
  for (int n = 0; n < most; ++n) {
    if (host.follower->Step(handle) != Follower::Pass::kEntry) {
      host.busy = false;
      host.progress->Quiet();
      return false;
    }
  }
  return true;
}

void Fleet::Run(const std::atomic<bool>& stop, const HandleEntry& handle) {
  handle_ = &handle;
  keep_alive_.IfDue();
  base::Pacing::Clock::time_point swept_at = pacing_->Now();
  bool more = true;
  while (!stop.load(std::memory_order_acquire)) {
    const journal::HostDirectory::Changes changes =
        directory_->Wait(more ? std::chrono::milliseconds(0) : kQuietPause);
    bool rescan = changes.names;
    for (const std::string& path : changes.written) {
      const auto host = by_path_.find(path);
      if (host == by_path_.end()) {
        rescan = true;  // a file that was empty, or is new: a new set of files
      } else {
        host->second->busy = true;
      }
    }
    if (rescan) Rescan();
    if (pacing_->Now() - swept_at >= kHostSweepInterval) {
      swept_at = pacing_->Now();
      for (auto& [key, host] : hosts_) host->busy = true;
    }
    more = false;
    for (auto& [key, host] : hosts_) {
      if (host->follower == nullptr || !host->busy) continue;
      more = Drain(*host, kHostBatch) || more;
      keep_alive_.IfDue();
    }
  }
  // What is already stored when the stop comes is still handed on, within
  // the follower's limit, as for the local journal.
  const base::Pacing::Clock::time_point stopped_at = pacing_->Now();
  for (more = true; more && pacing_->Now() < stopped_at + kStopReadLimit;) {
    more = false;
    for (auto& [key, host] : hosts_) {
      if (host->follower != nullptr) more = Drain(*host, kHostBatch) || more;
    }
  }
  for (auto& [key, host] : hosts_) host->progress->Finish(stopped_at + kStopKeepLimit);
  hosts_.clear();
  by_path_.clear();
  handle_ = nullptr;
}

}  // namespace tarnwick::monitor
