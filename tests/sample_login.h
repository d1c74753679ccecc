#pragma once

#include <memory>

#include "internal/monitor/event/types.h"
#include "tests/time_points.h"

namespace tarnwick::test {

// A root login as recognition builds it from sshd's entry on web1, at
// 2024-03-05 09:05:03.12 in Shanghai, 5 s after the process started.
inline std::shared_ptr<const monitor::SSHLoginEvent> RootLogin() {
  auto event = std::make_shared<monitor::SSHLoginEvent>();
  event->Timestamp =
      At(Zone("Asia/Shanghai"), absl::CivilSecond(2024, 3, 5, 9, 5, 3), 120'000'000, 5'000'000'000);
  event->Hostname = "web1";
  event->Username = "root";
  event->Method = "publickey";
  event->SourceIP = "192.0.2.7";
  event->Port = "50022";
  event->Service = "sshd";
  event->PID = "4321";
  event->Message = "Accepted publickey for root from 192.0.2.7 port 50022 ssh2";
  event->Cursor = "s=5a;i=1f;b=9c;m=2b;t=61;x=77";
  return event;
}

}  // namespace tarnwick::test
