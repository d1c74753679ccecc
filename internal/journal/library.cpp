#include "internal/journal/library.h"

#include <dlfcn.h>

namespace tarnwick::journal {
namespace {

// Resolves `symbol` in `handle` into `*slot`.
template <typename F>
base::Status Resolve(void* handle, const char* symbol, F** slot) {
  // dlerror's state is per thread in glibc, and loads are serialised by mu_.
  dlerror();  // NOLINT(concurrency-mt-unsafe)
  // The dlerror call before this drops any earlier error, so a message found afterwards belongs to
  // this lookup.
  void* address = dlsym(handle, symbol);
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  if (const char* error = dlerror(); error != nullptr || address == nullptr) {
    // The loader's text is copied into the status at once, because a later dl call may overwrite
    // it.
    std::string text = "error resolving symbol \"";
    text += symbol;
    text += "\": ";
    text += error != nullptr ? error : "symbol has a null address";
    return base::Status::Error(std::move(text));
  }
  *slot = reinterpret_cast<F*>(address);
  return base::Status::OK();
}

base::Status ResolveAll(void* handle, SdJournalApi* api) {
  const auto each = [handle](const char* symbol, auto** slot) {
    return Resolve(handle, symbol, slot);
  };
  for (base::Status s : {
           each("sd_journal_open", &api->open),
           each("sd_journal_open_files", &api->open_files),
           each("sd_journal_add_match", &api->add_match),
           each("sd_journal_add_disjunction", &api->add_disjunction),
           each("sd_journal_seek_tail", &api->seek_tail),
           each("sd_journal_seek_head", &api->seek_head),
           each("sd_journal_seek_cursor", &api->seek_cursor),
           each("sd_journal_seek_realtime_usec", &api->seek_realtime_usec),
           each("sd_journal_next", &api->next),
           each("sd_journal_previous", &api->previous),
           each("sd_journal_get_realtime_usec", &api->get_realtime_usec),
           each("sd_journal_get_monotonic_usec", &api->get_monotonic_usec),
           each("sd_journal_get_cursor", &api->get_cursor),
           each("sd_journal_restart_data", &api->restart_data),
           each("sd_journal_enumerate_data", &api->enumerate_data),
           each("sd_journal_close", &api->close),
           each("sd_journal_get_fd", &api->get_fd),
           each("sd_journal_process", &api->process),
           each("sd_journal_has_runtime_files", &api->has_runtime_files),
           each("sd_journal_has_persistent_files", &api->has_persistent_files),
           each("sd_journal_sendv", &api->sendv),
       }) {
    if (!s.ok()) return s;
  }
  return base::Status::OK();
}

}  // namespace

Library::Library(std::vector<std::string> candidates) : candidates_(std::move(candidates)) {}

std::vector<std::string> Library::DefaultCandidates() {
  return {"libsystemd-journal.so.0", "libsystemd-journal.so", "libsystemd.so.0", "libsystemd.so"};
}

Library& Library::Default() {
  static Library* const library = new Library();
  return *library;
}

base::Status Library::Load(const SdJournalApi** out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!api_) {
    // A handle whose symbols failed to resolve is kept, so the next Load skips dlopen and resolves
    // in that same library.
    if (handle_ == nullptr) {
      for (const std::string& name : candidates_) {
        handle_ = dlopen(name.c_str(), RTLD_LAZY);
        if (handle_ != nullptr) break;
      }
      if (handle_ == nullptr) return base::Status::Error("unable to open a handle to the library");
    }
    SdJournalApi api{};
    if (base::Status s = ResolveAll(handle_, &api); !s.ok()) return s;
    // Set once and never reassigned, so the pointer handed out stays valid after the lock is
    // released.
    api_ = api;
  }
  *out = &*api_;
  return base::Status::OK();
}

}  // namespace tarnwick::journal
