#pragma once

#include "internal/config/config.h"
#include "internal/monitor/rules/rule.h"

namespace tarnwick::monitor {

// A login of root raises the root-login alert, when the settings say so.
class RootLoginRule final : public LoginRule {
 public:
  // `settings` must outlive it.
  explicit RootLoginRule(const config::SSHMonitor* settings) : settings_(settings) {}

  void Judge(const SSHLoginEvent& event, Verdict* verdict) override {
    if (event.Username == "root" && settings_->AlertOnRootLogin && !verdict->alert) {
      verdict->alert = AlertKind::kRootLogin;
    }
  }

 private:
  const config::SSHMonitor* const settings_;
};

}  // namespace tarnwick::monitor
