#pragma once

#include <cstdint>

#include "internal/base/status.h"

namespace tarnwick::journal {

// Process-wide settings that following the journal through libsystemd needs.
// The entry point calls them at start, before any thread exists.

// Raises the soft limit on open descriptors to the hard limit. libsystemd
// keeps every journal file open, one descriptor each, and a journal that
// rotates often has many; past the limit later files would go unread without
// a word. Fails with "failed to raise the descriptor limit: <error words>".
base::Status RaiseDescriptorLimit();

// Installs the process's SIGBUS handler. libsystemd reads journal files through
// memory maps, and a read past the end of a file that shrank under it (truncated
// by hand, or cut short by a full disk) raises SIGBUS. For such a fault, one on
// a file mapping (BUS_ADRERR, with an address), the handler maps a zero-filled
// page over the faulting page, so that libsystemd reads invalid objects there,
// gives up on that file and goes on; every other SIGBUS gets the default action,
// so real faults still end the process. The handler is async-signal-safe.
void InstallSigbusHandler();

// How many faults the handler has absorbed since the process started. Any thread.
uint64_t AbsorbedSigbusFaults();

}  // namespace tarnwick::journal
