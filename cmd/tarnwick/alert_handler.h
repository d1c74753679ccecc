#pragma once

#include "internal/base/log.h"
#include "internal/monitor/types.h"

namespace tarnwick {

// Logs one alert: "[告警] 类型: ... | 数据: <payload text form>", then
// "ROOT用户登入" when its Type is exactly "SSH_ROOT_LOGIN".
void LogAlert(const monitor::Alert& alert, base::Logger& logger);

// The alert handler thread's body: takes alerts off `alertChan` in queue order
// and logs each through `logger` (the daemon's: the standard logger). The
// queue is never closed, so it runs until the process ends; both must live
// as long.
[[noreturn]] void handleAlerts(monitor::AlertQueue* alertChan, base::Logger& logger);

}  // namespace tarnwick
