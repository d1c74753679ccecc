/*
 * Supplies the types through which the journal code calls libsystemd by pointer. The aliases name
 * function types, not pointers, so each can be compared as it stands with the decltype of the real
 * function. Without the header, the handle and id types are declared in the global namespace,
 * where the header would put them. With it, the asserts at the end stop the build when a listed
 * signature or constant differs.
 */
#pragma once

// The few libsystemd sd-journal signatures the reader uses. libsystemd is
// loaded at run time and never linked, so they are declared here; where the
// real header is installed, the declarations are checked against it.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#if __has_include(<systemd/sd-journal.h>)
#include <systemd/sd-journal.h>
// Carries the outcome of the include test down to the asserts, which can name the real functions
// only then.
#define TARNWICK_HAVE_SD_JOURNAL_H 1
#else
extern "C" {
typedef struct sd_journal sd_journal;  // opaque
// libsystemd writes a boot id through a pointer into the caller's variable (see ReadPosition), so
// this must keep its full 16 bytes.
typedef union sd_id128 {
  uint8_t bytes[16];
  uint64_t qwords[2];
} sd_id128_t;
}
#endif

namespace tarnwick::journal::sd {

// Open flags are bits to be ORed: the reader passes 1 | 4 = 5 for the local journal.
inline constexpr int kLocalOnly = 1;   // SD_JOURNAL_LOCAL_ONLY
inline constexpr int kSystem = 4;      // SD_JOURNAL_SYSTEM
inline constexpr int kNop = 0;         // SD_JOURNAL_NOP: the journal did not change
// Next() reports a process() result other than kNop to its probe, with true for this value alone.
inline constexpr int kInvalidate = 2;  // SD_JOURNAL_INVALIDATE: files were added or removed

using Open = int(sd_journal**, int);
using OpenFiles = int(sd_journal**, const char**, int);
using AddMatch = int(sd_journal*, const void*, size_t);
using AddDisjunction = int(sd_journal*);
using Seek = int(sd_journal*);  // seek_tail, seek_head
using SeekCursor = int(sd_journal*, const char*);
using SeekRealtime = int(sd_journal*, uint64_t);
using Step = int(sd_journal*);  // next, previous
using GetRealtime = int(sd_journal*, uint64_t*);
using GetMonotonic = int(sd_journal*, uint64_t*, sd_id128_t*);
using GetCursor = int(sd_journal*, char**);
using RestartData = void(sd_journal*);
using EnumerateData = int(sd_journal*, const void**, size_t*);
using Close = void(sd_journal*);
using Query = int(sd_journal*);  // get_fd, process, has_runtime_files, has_persistent_files
using SendV = int(const struct iovec*, int);

}  // namespace tarnwick::journal::sd

#ifdef TARNWICK_HAVE_SD_JOURNAL_H
namespace tarnwick::journal::sd {
static_assert(kLocalOnly == SD_JOURNAL_LOCAL_ONLY && kSystem == SD_JOURNAL_SYSTEM);
static_assert(kNop == SD_JOURNAL_NOP && kInvalidate == SD_JOURNAL_INVALIDATE);
// decltype does not evaluate its operand, so naming the functions here leaves the linker nothing
// to resolve.
static_assert(std::is_same_v<Open, decltype(::sd_journal_open)>);
static_assert(std::is_same_v<OpenFiles, decltype(::sd_journal_open_files)>);
static_assert(std::is_same_v<AddMatch, decltype(::sd_journal_add_match)>);
static_assert(std::is_same_v<AddDisjunction, decltype(::sd_journal_add_disjunction)>);
static_assert(std::is_same_v<Seek, decltype(::sd_journal_seek_tail)>);
static_assert(std::is_same_v<Seek, decltype(::sd_journal_seek_head)>);
static_assert(std::is_same_v<SeekCursor, decltype(::sd_journal_seek_cursor)>);
static_assert(std::is_same_v<SeekRealtime, decltype(::sd_journal_seek_realtime_usec)>);
static_assert(std::is_same_v<Step, decltype(::sd_journal_next)>);
static_assert(std::is_same_v<Step, decltype(::sd_journal_previous)>);
static_assert(std::is_same_v<GetRealtime, decltype(::sd_journal_get_realtime_usec)>);
static_assert(std::is_same_v<GetMonotonic, decltype(::sd_journal_get_monotonic_usec)>);
static_assert(std::is_same_v<GetCursor, decltype(::sd_journal_get_cursor)>);
static_assert(std::is_same_v<RestartData, decltype(::sd_journal_restart_data)>);
static_assert(std::is_same_v<EnumerateData, decltype(::sd_journal_enumerate_data)>);
static_assert(std::is_same_v<Close, decltype(::sd_journal_close)>);
// Query stands for four functions, so each is checked by itself.
static_assert(std::is_same_v<Query, decltype(::sd_journal_get_fd)>);
static_assert(std::is_same_v<Query, decltype(::sd_journal_process)>);
static_assert(std::is_same_v<Query, decltype(::sd_journal_has_runtime_files)>);
static_assert(std::is_same_v<Query, decltype(::sd_journal_has_persistent_files)>);
static_assert(std::is_same_v<SendV, decltype(::sd_journal_sendv)>);
}  // namespace tarnwick::journal::sd
#endif
