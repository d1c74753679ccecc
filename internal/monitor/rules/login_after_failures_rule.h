#pragma once

#include <string>

#include "internal/monitor/rules/login_after_failures.h"
#include "internal/monitor/rules/rule.h"

namespace tarnwick::monitor {

// A login from a network that had just failed often raises the
// login-after-failures alert; a root login keeps its own alert and carries
// the run's values instead. A known source does not quiet it: whoever
// guessed the password may well sit where the operator's people do. Its
// records carry "FAILURES", "FAILURE_ADDRESSES", "FAILURE_USERS",
// "FIRST_FAILURE_USEC" and, on a collector, "FAILURE_HOSTS". One instance
// for every host: a collector's hosts add up. The settings in effect are
// read for each failure and login, so that a reload applies from the next.
class LoginAfterFailuresRule final : public LoginRule {
 public:
  // The sending hosts named in FAILURE_HOSTS at most; more are counted.
  static constexpr size_t kNamedHosts = 32;

  // `settings` must outlive it.
  explicit LoginAfterFailuresRule(const FailureRuleSlot* settings) : settings_(settings) {}

  // The window, so that a restart in the middle of a run loses none of it.
  std::chrono::microseconds Recalls() override {
    const FailureRuleSettings settings = settings_->Get();
    return settings.off() ? std::chrono::microseconds() : settings.window;
  }
  // A login of the past ends its run as it did then, alerting none.
  void Learn(const SSHLoginEvent& event) override {
    Verdict ignored;
    Judge(event, &ignored);
  }
  void Failed(const SSHFailure& failure) override {
    const FailureRuleSettings settings = settings_->Get();
    if (!settings.off()) runs_.Failed(failure, settings);
  }

  void Judge(const SSHLoginEvent& event, Verdict* verdict) override {
    const FailureRuleSettings settings = settings_->Get();
    if (settings.off()) return;
    const std::optional<Address> address = ParseAddress(event.SourceIP);
    if (!address) return;
    const int64_t usec = event.Timestamp.unix_seconds * 1'000'000 + event.Timestamp.nanos / 1000;
    const std::optional<FailureRun> run = runs_.Login(*address, usec, settings);
    if (!run) return;
    if (!verdict->alert) verdict->alert = AlertKind::kLoginAfterFailures;
    verdict->known = false;
    verdict->fields.push_back({"FAILURES", std::to_string(run->failures)});
    verdict->fields.push_back({"FAILURE_ADDRESSES", std::to_string(run->addresses)});
    verdict->fields.push_back({"FAILURE_USERS", std::to_string(run->users)});
    verdict->fields.push_back({"FIRST_FAILURE_USEC", std::to_string(run->first_usec)});
    if (!run->hosts.empty()) verdict->fields.push_back({"FAILURE_HOSTS", HostList(run->hosts)});
  }

  const FailureRuns& runs() const { return runs_; }

 private:
  // "web1,web2,...", the first kNamedHosts, then ",+<n>" for the rest.
  static std::string HostList(const std::vector<std::string>& hosts) {
    std::string list;
    for (size_t i = 0; i < hosts.size() && i < kNamedHosts; ++i) {
      if (i > 0) list += ',';
      list += hosts[i];
    }
    if (hosts.size() > kNamedHosts) list += ",+" + std::to_string(hosts.size() - kNamedHosts);
    return list;
  }

  const FailureRuleSlot* const settings_;
  FailureRuns runs_;
};

}  // namespace tarnwick::monitor
