#pragma once

#include "internal/monitor/event/types.h"

namespace tarnwick {

namespace monitor {
class Reporter;
}

// The alert handler thread's body: takes alerts off `alertChan` in queue order
// and has `reporter` (the daemon's: the process's reporter) write each alert
// line, then marks it done. The queue is never closed, so it runs until the process ends; both
// must live as long.
[[noreturn]] void handleAlerts(monitor::AlertQueue* alertChan, monitor::Reporter& reporter);

}  // namespace tarnwick
