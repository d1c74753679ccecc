#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/monitor/event/types.h"

namespace tarnwick::monitor {

// What the login rules make of one accepted login, as each adds to it in turn.
struct Verdict {
  // The login's one alert: raised by the first rule that raises one; a later
  // rule adds its fields to it rather than a second alert.
  std::optional<AlertKind> alert;
  // A rule names the login as known: its alert is no alert to a person.
  bool known = false;
  // Values for the login's records, in the rules' order.
  std::vector<RuleField> fields;
};

// Decides about an accepted login beyond its card and summary: whether it
// raises an alert, what its records carry. Rules are chosen in main and
// asked in their order, on the follower thread, one login at a time; each
// keeps its own state and keeps what must last across runs itself.
class LoginRule {
 public:
  virtual ~LoginRule() = default;

  // Once, before following: whether this rule learns from the logins that
  // the journal holds already (a first start with nothing of its own kept).
  virtual bool LearnsFromThePast() { return false; }
  // A login from the journal's past: learned, never alerted.
  virtual void Learn(const SSHLoginEvent& /*event*/) {}
  // Once, before following: how far before the start the rule reads the
  // journal again (zero: not at all). What each host logged from then up to
  // the place it goes on from is handed to Failed and Learn, so that what
  // the rule knew of that span before a restart is known again.
  virtual std::chrono::microseconds Recalls() { return {}; }
  // The past has been read; `alerts_written` as for Keep.
  virtual void Learned(uint64_t /*alerts_written*/) {}

  // Judges `event` (its SendingHost names the host on a collector), adding
  // to what the rules before it gave in `*verdict`.
  virtual void Judge(const SSHLoginEvent& event, Verdict* verdict) = 0;
  // A failed attempt to log in, in the order the host's journal holds it;
  // nothing is shown or alerted for it.
  virtual void Failed(const SSHFailure& /*failure*/) {}

  // The login that Judge saw last has been shown and its alert queued as
  // number `alert` (0: none).
  virtual void Raised(const SSHLoginEvent& /*event*/, uint64_t /*alert*/) {}

  // Keeps what is safe to keep, given how many alerts the alert handler has
  // written in queue order: what an alert not yet written tells of waits
  // for it, so that a kill leaves it to the next run. `finishing` at the stop.
  virtual void Keep(uint64_t /*alerts_written*/, bool /*finishing*/) {}
};

}  // namespace tarnwick::monitor
