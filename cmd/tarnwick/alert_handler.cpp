/*
 * Drains the alert queue through the reporter, marking an alert done only after writing it.
 */
#include "cmd/tarnwick/alert_handler.h"

#include "internal/monitor/output/report.h"

namespace tarnwick {

void handleAlerts(monitor::AlertQueue* alertChan, monitor::Reporter& reporter) {
  for (;;) {
    reporter.AlertLine(alertChan->Take());
    alertChan->Done();
  }
}

}  // namespace tarnwick
