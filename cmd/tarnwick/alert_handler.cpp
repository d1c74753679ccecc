#include "cmd/tarnwick/alert_handler.h"

#include <string>

#include "internal/base/clock.h"

namespace tarnwick {

void LogAlert(const monitor::Alert& alert, base::Logger& logger) {
  std::string line = "[告警] 类型: ";
  line += alert.Type;
  line += " | 级别: ";
  line += alert.Level;
  line += " | 时间: ";
  base::AppendRFC3339(&line, alert.Timestamp);
  line += " | 消息: ";
  line += alert.Message;
  line += " | 数据: ";
  monitor::AppendTextForm(&line, alert.Data);
  line += '\n';
  logger.Log(line);
  if (alert.Type == monitor::kRootLoginAlertType) logger.Log("ROOT用户登入");
}

void handleAlerts(monitor::AlertQueue* alertChan, base::Logger& logger) {
  for (;;) LogAlert(alertChan->Take(), logger);
}

}  // namespace tarnwick
