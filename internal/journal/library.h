#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/status.h"

namespace tarnwick::journal {

// The libsystemd functions the reader uses, by their index in the loader's table.
enum class Fn {
  kOpen,
  kAddMatch,
  kAddDisjunction,
  kSeekTail,
  kSeekHead,
  kSeekCursor,
  kSeekRealtimeUsec,
  kNext,
  kPrevious,
  kGetRealtimeUsec,
  kGetMonotonicUsec,
  kGetCursor,
  kRestartData,
  kEnumerateData,
  kClose,
  kGetFd,
  kProcess,
  kHasRuntimeFiles,
  kHasPersistentFiles,
  kCount,
};

// The libsystemd symbol name of `fn`, such as "sd_journal_next".
const char* SymbolName(Fn fn);

// Loads libsystemd at run time and resolves its functions. The first candidate
// name that dlopen(RTLD_LAZY) accepts becomes the library for the life of the
// loader; it is never unloaded. A failed load leaves nothing behind, so the
// next lookup tries every name again. Loading and resolving are serialised;
// a function once resolved is handed out without taking the lock. Thread-safe.
class Library {
 public:
  explicit Library(std::vector<std::string> candidates = DefaultCandidates());
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  static std::vector<std::string> DefaultCandidates();

  // The process's loader, over the default candidates. Never destroyed.
  static Library& Default();

  // Sets `*out` to the function `fn`, loading the library first if need be.
  // Fails with "unable to open a handle to the library" or
  // "error resolving symbol \"NAME\": <loader's error>".
  template <typename F>
  base::Status Get(Fn fn, F** out) {
    void* address = resolved_[static_cast<int>(fn)].load(std::memory_order_acquire);
    if (address == nullptr) {
      base::Status status = Resolve(fn, &address);
      if (!status.ok()) return status;
    }
    *out = reinterpret_cast<F*>(address);
    return base::Status::OK();
  }

 private:
  base::Status Resolve(Fn fn, void** out);

  const std::vector<std::string> candidates_;
  std::mutex mu_;
  void* handle_ = nullptr;  // guarded by mu_
  std::atomic<void*> resolved_[static_cast<int>(Fn::kCount)] = {};
};

}  // namespace tarnwick::journal
