// tarnwick: follows the local systemd journal for SSH logins the server
// accepted, shows each as a console card, logs it, and alerts on root logins.
// Runs in the foreground until SIGINT.

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <thread>

#include "cmd/tarnwick/alert_handler.h"
#include "cmd/tarnwick/task.h"
#include "internal/base/log.h"
#include "internal/config/config.h"
#include "internal/journal/errno_text.h"
#include "internal/journal/process.h"
#include "internal/monitor/ssh_monitor.h"
#include "internal/monitor/types.h"

using tarnwick::base::Fatal;
using tarnwick::base::Log;

// Room in the alert queue: how far the alert handler may fall behind the
// follower before the follower waits for it.
constexpr size_t kAlertQueueCapacity = 100;

int main() {
  // Blocked before any thread starts, so that every thread inherits the mask
  // and SIGINT is only ever taken by the sigwait below. An interrupt during
  // start-up waits there. SIGTERM and SIGPIPE keep their default effects.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  if (const int error = pthread_sigmask(SIG_BLOCK, &interrupt, nullptr); error != 0) {
    Fatal("屏蔽中断信号失败: " + tarnwick::journal::ErrnoText(error));
  }
  // Before any thread, so that no read of a journal file can come before it.
  tarnwick::journal::InstallSigbusHandler();

  Log("启动tarnwick...");
  // Not fatal: under the old limit the daemon still follows a journal of few files.
  if (tarnwick::base::Status s = tarnwick::journal::RaiseDescriptorLimit(); !s.ok()) {
    Log("提高文件描述符上限失败: " + s.message());
  }
  // The settings, the queue and the monitor are used by detached threads until
  // the process ends, so they are never destroyed; static storage keeps them
  // reachable to the very end, also for leak checkers.
  static const auto* const cfg = new tarnwick::config::SSHMonitor{
      .Enabled = true, .DisplayOnShell = true, .AlertOnRootLogin = true};
  Log("加载SSH监控配置: " + tarnwick::config::TextForm(*cfg) + "\n");
  static auto* const alertChan = new tarnwick::monitor::AlertQueue(kAlertQueueCapacity);
  Log("初始化SSH监控器...");
  static tarnwick::monitor::SSHMonitor* const sshMonitor =
      tarnwick::monitor::NewSSHMonitor(cfg, alertChan).release();
  Log("启用告警处理...");
  tarnwick::StartTask("告警处理任务",
                      [] { tarnwick::handleAlerts(alertChan, tarnwick::base::StdLogger()); });
  tarnwick::StartTask("SSH监控任务", [] {
    if (tarnwick::base::Status s = sshMonitor->Start(); !s.ok()) {
      Fatal("启动SSH监控器失败: " + s.message());
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(3));
  Log("启动tarnwick完成.");
  Log("tarnwick正在运行...");
  Log("按Ctrl+C退出...");

  int signal_number = 0;
  if (const int error = sigwait(&interrupt, &signal_number); error != 0) {
    Fatal("等待中断信号失败: " + tarnwick::journal::ErrnoText(error));
  }

  Log("停止SSH监控器...");
  if (tarnwick::base::Status s = sshMonitor->Stop(); !s.ok()) {
    Fatal("停止SSH监控器失败: " + s.message());
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Log("tarnwick已退出.");
  return 0;
}
