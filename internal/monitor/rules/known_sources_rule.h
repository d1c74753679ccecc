#pragma once

#include "internal/monitor/rules/known_sources.h"
#include "internal/monitor/rules/rule.h"

namespace tarnwick::monitor {

// A login that the operator's known sources name is known: its records name
// the rule ("KNOWN_RULE"), and its alert is a notice, not an alert to a
// person. The rules in effect are read for each login, so that a reload
// applies from the next one on.
class KnownSourcesRule final : public LoginRule {
 public:
  // `known` must outlive it.
  explicit KnownSourcesRule(const KnownSourcesSlot* known) : known_(known) {}

  void Judge(const SSHLoginEvent& event, Verdict* verdict) override {
    const std::shared_ptr<const KnownSources> known = known_->Get();
    if (known == nullptr || known->size() == 0) return;
    const std::optional<Address> address = ParseAddress(event.SourceIP);
    if (!address) return;
    const std::string_view key =
        event.Method == "publickey" ? KeyFingerprint(event.Message) : std::string_view();
    if (const KnownRule* rule = known->Match(event.Username, *address, key, event.SendingHost)) {
      verdict->known = true;
      verdict->fields.push_back({"KNOWN_RULE", known->Name(*rule)});
    }
  }

 private:
  const KnownSourcesSlot* const known_;
};

}  // namespace tarnwick::monitor
