#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/clock.h"
#include "internal/monitor/event/alert_kinds.h"
#include "internal/monitor/recognition/recognition.h"

namespace tarnwick::monitor {

// A value that a login rule gives a login's records, by name.
struct RuleField {
  std::string_view name;  // of static storage: "KNOWN_RULE", ...
  std::string value;
};

// One accepted SSH login. Built once by the monitor from the server's entry,
// never changed afterwards, and held by shared read-only reference (an
// alert's Data may outlive the follower's use of it). JSON keys: timestamp,
// hostname, username, method, source_ip, port, service, pid, message;
// nothing writes that form.
struct SSHLoginEvent {
  // When the login was read; for an entry stored before this run (a resumed
  // run), the entry's own time, which has no monotonic reading.
  base::TimePoint Timestamp;
  std::string Hostname;  // the entry's _HOSTNAME
  std::string Username;
  std::string Method;
  std::string SourceIP;  // as the message gives it, not checked as an address
  std::string Port;      // digits as given, not converted
  std::string Service;   // the entry's SYSLOG_IDENTIFIER
  std::string PID;       // the entry's _PID, not converted
  std::string Message;   // the entry's whole MESSAGE
  // The cursor of the server's entry, for journal records; not part of the
  // text form.
  std::string Cursor;
  // What the login rules found, for journal records only, never in a text:
  // the values they gave, in the rules' order ("KNOWN_RULE", "FIRST_SEEN",
  // "SOURCE_NETWORK", ...), and whether one names the login as known (its
  // alert is then no alert to a person).
  std::vector<RuleField> RuleFields;
  bool Known = false;
  // On a collector, the host that sent the entry, as the collector knows it
  // (its journal file's name); empty otherwise. Its records carry it, and
  // its card and summary name it where it is not Hostname.
  std::string SendingHost;

  // The value a rule gave under `name`; empty when none did.
  std::string_view RuleValue(std::string_view name) const;
};

// One failed attempt to log in, as the rules see it: views into the entry
// that tells of it, valid while the rules are told of it only (a rule keeps
// what it needs of them itself).
struct SSHFailure {
  // The entry's own time when it was stored before this run or comes from
  // another host (always on a collector), else when it was read: the same
  // rule as a login's Timestamp, so that both are on one clock.
  base::TimePoint Timestamp;
  std::string_view SourceIP;  // as the message gives it; a link-local zone kept
  std::string_view Username;  // the user name tried; empty when the form gives none
  std::string_view PID;       // the entry's _PID: the lines of one connection share it
  FailureForm Form = FailureForm::kFailedMethod;
  // On a collector, the host that sent the entry (its journal file's name);
  // empty otherwise.
  std::string_view SendingHost;
  // The entry's place in its host's own order: its boot id (empty when its
  // cursor gives none) and its monotonic time in that boot. A host writes a
  // boot's entries in monotonic order, so an entry not after the newest one
  // counted of its boot is one counted already (read back at the start, or
  // an uploader's re-send).
  std::string_view Boot = {};
  uint64_t MonotonicUsec = 0;
};

// What an alert is about: absent, or a login event shared with its builder.
using Payload = std::shared_ptr<const SSHLoginEvent>;

// An alert as data; its texts (type, level, message) follow from its kind
// (kAlertKinds) and its data, and the reporter renders them (TextsOf).
// Passed by value over the alert queue; copies share Data.
// JSON keys: type, level, message, timestamp, data.
struct Alert {
  AlertKind Kind = AlertKind::kRootLogin;
  base::TimePoint Timestamp;  // when the alert was raised
  Payload Data = {};
  // For kLogSuppressed: the unit (or command) whose lines were dropped, and
  // how many, as journald gave them (nothing when it gave no count).
  std::string DroppedUnit = {};
  std::optional<std::string> DroppedCount = {};
  // For kLogSuppressed on a collector: the host whose journald dropped them,
  // as the collector knows it, named by its records and its message; empty
  // otherwise.
  std::string DroppedHost = {};
};

// The alert of `kind` about the login `event`, raised at `at`.
Alert LoginAlert(AlertKind kind, Payload event, base::TimePoint at);

// The alert that journald dropped `count` lines of `unit`, raised at `at`.
Alert LogSuppressedAlert(std::string_view unit, std::optional<std::string_view> count,
                         base::TimePoint at, std::string_view host = {});

// Carries alerts from the monitor, which puts them, to the alert handler, which
// takes them.
using AlertQueue = base::BoundedQueue<Alert>;

// Appends the text form of a login event reference: "&{Timestamp:... Message:...}".
void AppendTextForm(std::string* out, const SSHLoginEvent& event);

// Appends the text form of a payload: "<nil>" when absent.
void AppendTextForm(std::string* out, const Payload& payload);

}  // namespace tarnwick::monitor
