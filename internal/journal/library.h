#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/status.h"
#include "internal/journal/sd_journal_api.h"

namespace tarnwick::journal {

// The libsystemd functions the reader calls, resolved together.
struct SdJournalApi {
  sd::Open* open;
  sd::OpenFiles* open_files;
  sd::AddMatch* add_match;
  sd::AddDisjunction* add_disjunction;
  sd::Seek* seek_tail;
  sd::Seek* seek_head;
  sd::SeekCursor* seek_cursor;
  sd::SeekRealtime* seek_realtime_usec;
  sd::Step* next;
  sd::Step* previous;
  sd::GetRealtime* get_realtime_usec;
  sd::GetMonotonic* get_monotonic_usec;
  sd::GetCursor* get_cursor;
  sd::RestartData* restart_data;
  sd::EnumerateData* enumerate_data;
  sd::Close* close;
  sd::Query* get_fd;
  sd::Query* process;
  sd::Query* has_runtime_files;
  sd::Query* has_persistent_files;
  sd::SendV* sendv;
};

// Loads libsystemd at run time and resolves its functions. The first candidate
// name that dlopen(RTLD_LAZY) accepts becomes the library for the life of the
// loader; it is never unloaded. When no name loads, nothing is kept, so the
// next Load tries every name again; a library that loads but lacks a function
// stays loaded, and every Load fails on that function. Thread-safe.
class Library {
 public:
  explicit Library(std::vector<std::string> candidates = DefaultCandidates());
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  static std::vector<std::string> DefaultCandidates();

  // The process's loader, over the default candidates. Never destroyed.
  static Library& Default();

  // Sets `*out` to the table of every function, loading the library and
  // resolving them all first if need be; the table lives as long as the
  // loader. Fails with "unable to open a handle to the library" or, for the
  // first function missing, "error resolving symbol \"NAME\": <loader's error>".
  base::Status Load(const SdJournalApi** out);

 private:
  const std::vector<std::string> candidates_;
  std::mutex mu_;
  void* handle_ = nullptr;           // guarded by mu_
  std::optional<SdJournalApi> api_;  // guarded by mu_; set once complete
};

}  // namespace tarnwick::journal
