#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/pacing.h"
#include "internal/monitor/follow/source.h"

namespace tarnwick::monitor {

// The local system journal as a source of one host (key and name empty):
// its reader waits on libsystemd's own notice of change, a journal
// directory made anew is its files changed, its place is the store's one
// position, and the reader's deleted-entry probe tells what journald deleted
// unread.
class LocalSource final : public Source {
 public:
  // Opens a reader of the local journal.
  using OpenJournal = std::function<base::Status(std::unique_ptr<journal::Reader>*)>;

  // `pacing` must outlive it, as must `store`, which may be null (no place
  // kept across runs).
  LocalSource(OpenJournal open_journal, base::Pacing* pacing, PositionStore* store)
      : open_journal_(std::move(open_journal)), pacing_(pacing), store_(store) {}

  base::Status Open() override { return base::Status::OK(); }
  std::vector<Host> Hosts() override { return {{.key = {}, .name = {}, .local = true}}; }
  base::Status OpenReader(const std::string& /*key*/,
                          std::unique_ptr<journal::Reader>* out) override {
    return open_journal_(out);
  }
  bool FailureSaid(const std::string& /*key*/) override { return false; }
  bool FilesChanged(const std::string& /*key*/, journal::Reader* reader) override {
    return reader != nullptr && reader->DirectoriesChanged();
  }
  bool Sweep() override { return false; }
  Changes Wait(std::chrono::milliseconds longest, journal::Reader* reader) override {
    // A reader that cannot learn of changes polls instead.
    if (longest.count() > 0 && (reader == nullptr || !reader->WaitForChange(longest))) {
      pacing_->Pause(longest);
    }
    return {.written = {std::string()}, .hosts = false};
  }
  PositionStore* StoreOf(const std::string& /*key*/, base::Status* /*error*/) override {
    return store_;
  }
  bool NewInWholeAtStart() override { return false; }
  void Closed(const std::string& /*key*/) override {}
  std::optional<uint64_t> JoinedAt(const std::string& /*key*/) override { return std::nullopt; }

 private:
  const OpenJournal open_journal_;
  base::Pacing* const pacing_;
  PositionStore* const store_;
};

}  // namespace tarnwick::monitor
