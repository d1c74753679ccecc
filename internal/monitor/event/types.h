#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bounded_queue.h"
#include "internal/base/clock.h"

namespace tarnwick::monitor {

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
  // For journal records only, never in a text: the known-sources rule that
  // makes the login known ("<file>:<line>"), empty when none does; whether
  // its (user, source network) was never seen before.
  std::string KnownRule;
  bool FirstSeen = false;
  // The network its source is kept as among the sources seen ("192.0.2.0/24");
  // empty when none are kept.
  std::string SourceNetwork;
  // For journal records only: on a collector, the host that sent the entry,
  // as the collector knows it (its journal file's name); empty otherwise.
  std::string SendingHost;
};

// What an alert is about: absent, or a login event shared with its builder.
using Payload = std::shared_ptr<const SSHLoginEvent>;

// What an alert is about. Its texts (type, level, message) follow from its
// kind and its data; the reporter renders them (TextsOf).
enum class AlertKind {
  kRootLogin,      // root logged in; Data is the login
  kLogSuppressed,  // journald dropped lines of the SSH server, so logins may be missing; no Data
  kNewSource,      // a user logged in from a network never seen for them; Data is the login
};

// An alert as data, passed by value over the alert queue; copies share Data.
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
  // as the collector knows it; empty otherwise. Journal records only.
  std::string DroppedHost = {};
};

// The alert for the root login `event`, raised at `at`.
Alert RootLoginAlert(Payload event, base::TimePoint at);

// The alert that `event`'s user logged in from a source network never seen
// for them, raised at `at`.
Alert NewSourceAlert(Payload event, base::TimePoint at);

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
