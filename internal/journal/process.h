#pragma once

#include "internal/base/status.h"

namespace tarnwick::journal {

// Process-wide settings that following the journal through libsystemd needs.
// The entry point calls them at start, before any thread exists.

// Raises the soft limit on open descriptors to the hard limit. libsystemd
// keeps every journal file open, one descriptor each, and a journal that
// rotates often has many; past the limit later files would go unread without
// a word. Fails with "failed to raise the descriptor limit: <error words>".
Status RaiseDescriptorLimit();

}  // namespace tarnwick::journal
