#pragma once

#include <string>

#include "internal/monitor/output/report.h"
#include "internal/monitor/rules/known_sources.h"
#include "internal/monitor/rules/rule.h"
#include "internal/monitor/rules/seen_sources.h"

namespace tarnwick::monitor {

// A user who logs in from a source network never seen for them raises the
// new-source alert, unless a known source names the login or another rule
// alerts on it already. Its records carry the network ("SOURCE_NETWORK")
// and, for a pair seen for the first time, "FIRST_SEEN". A first start with
// no pairs kept learns those of the logins the journal holds, alerting none.
class SeenSourcesRule final : public LoginRule {
 public:
  // `seen` and `reporter` must outlive it.
  SeenSourcesRule(SeenSources* seen, Reporter* reporter) : seen_(seen), reporter_(reporter) {}

  bool LearnsFromThePast() override { return !seen_->Load(); }
  void Learn(const SSHLoginEvent& event) override {
    if (const std::optional<Address> address = ParseAddress(event.SourceIP)) {
      seen_->Learn(event.Username, SourceNetwork(*address));
    }
  }
  void Learned(uint64_t alerts_written) override {
    seen_->SaveNow(alerts_written);
    reporter_->SourcesLearned(seen_->size());
  }

  void Judge(const SSHLoginEvent& event, Verdict* verdict) override {
    fresh_ = false;
    const std::optional<Address> address = ParseAddress(event.SourceIP);
    if (!address) return;
    network_ = SourceNetwork(*address);
    fresh_ = seen_->Check(event.Username, network_);
    first_seen_ = fresh_ && !verdict->known;
    if (first_seen_) verdict->fields.push_back({"FIRST_SEEN", "1"});
    verdict->fields.push_back({"SOURCE_NETWORK", network_});
    if (first_seen_ && !verdict->alert) verdict->alert = AlertKind::kNewSource;
  }
  void Raised(const SSHLoginEvent& event, uint64_t alert) override {
    // Kept once the alert that tells of it is written (or at once, with none).
    if (fresh_) seen_->Raised(event.Username, network_, first_seen_ ? alert : 0);
  }
  void Keep(uint64_t alerts_written, bool finishing) override {
    seen_->Keep(alerts_written, finishing);
  }

 private:
  SeenSources* const seen_;
  Reporter* const reporter_;
  // The login that Judge saw last.
  std::string network_;
  bool fresh_ = false;
  bool first_seen_ = false;
};

}  // namespace tarnwick::monitor
