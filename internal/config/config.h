#pragma once

#include <string>

namespace tarnwick::config {

// The daemon's settings, fixed by the entry point before any thread starts and
// only read afterwards. Serialisation keys (YAML): enabled, display_on_shell,
// alert_on_root_login; nothing reads or writes that form.
struct SSHMonitor {
  bool Enabled = false;           // enabled: has no effect yet
  bool DisplayOnShell = false;    // display_on_shell: write each login as a console card
  bool AlertOnRootLogin = false;  // alert_on_root_login: raise an alert for root logins
};

// "&{Enabled:true DisplayOnShell:true AlertOnRootLogin:true}".
std::string TextForm(const SSHMonitor& settings);

}  // namespace tarnwick::config
