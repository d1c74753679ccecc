#include "internal/journal/library.h"

#include <dlfcn.h>

#include <iterator>

namespace tarnwick::journal {
namespace {

constexpr const char* kSymbolNames[] = {
    "sd_journal_open",
    "sd_journal_add_match",
    "sd_journal_add_disjunction",
    "sd_journal_seek_tail",
    "sd_journal_seek_head",
    "sd_journal_seek_cursor",
    "sd_journal_seek_realtime_usec",
    "sd_journal_next",
    "sd_journal_previous",
    "sd_journal_get_realtime_usec",
    "sd_journal_get_monotonic_usec",
    "sd_journal_get_cursor",
    "sd_journal_restart_data",
    "sd_journal_enumerate_data",
    "sd_journal_close",
    "sd_journal_get_fd",
    "sd_journal_process",
    "sd_journal_has_runtime_files",
    "sd_journal_has_persistent_files",
};
static_assert(std::size(kSymbolNames) == static_cast<size_t>(Fn::kCount));

}  // namespace

const char* SymbolName(Fn fn) { return kSymbolNames[static_cast<int>(fn)]; }

Library::Library(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

std::vector<std::string> Library::DefaultCandidates() {
  return {"libsystemd-journal.so.0", "libsystemd-journal.so", "libsystemd.so.0", "libsystemd.so"};
}

Library& Library::Default() {
  static Library* const library = new Library();
  return *library;
}

base::Status Library::Resolve(Fn fn, void** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (handle_ == nullptr) {
    for (const std::string& name : candidates_) {
      handle_ = dlopen(name.c_str(), RTLD_LAZY);
      if (handle_ != nullptr) break;
    }
    if (handle_ == nullptr) return base::Status::Error("unable to open a handle to the library");
  }
  const char* symbol = SymbolName(fn);
  // dlerror's state is per thread in glibc, and lookups are serialised by mu_.
  dlerror();  // NOLINT(concurrency-mt-unsafe)
  void* address = dlsym(handle_, symbol);
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* error = dlerror(); error != nullptr || address == nullptr) {
    std::string text = "error resolving symbol \"";
    text += symbol;
    text += "\": ";
    text += error != nullptr ? error : "symbol has a null address";
    return base::Status::Error(std::move(text));
  }
  resolved_[static_cast<int>(fn)].store(address, std::memory_order_release);
  *out = address;
  return base::Status::OK();
}

}  // namespace tarnwick::journal
