/*
 * Builds alerts and renders logins as text. A login alert shares its event by pointer, while a
 * suppression alert copies the views it is given into strings of its own, so it may outlive their
 * source on the queue. The payload's text form handles the absent case and leaves the rest to the
 * event's.
 */
#include "internal/monitor/event/types.h"

#include <utility>

#include "internal/base/text_form.h"

namespace tarnwick::monitor {

std::string_view SSHLoginEvent::RuleValue(std::string_view name) const {
  for (const RuleField& field : RuleFields) {
    if (field.name == name) return field.value;
  }
  // A rule that gave an empty value looks the same to the caller.
  return {};
}

Alert LoginAlert(AlertKind kind, Payload event, base::TimePoint at) {
  return {.Kind = kind, .Timestamp = at, .Data = std::move(event)};
}

Alert LogSuppressedAlert(std::string_view unit, std::optional<std::string_view> count,
                         base::TimePoint at, std::string_view host) {
  return {.Kind = AlertKind::kLogSuppressed,
          .Timestamp = at,
          .DroppedUnit = std::string(unit),
          .DroppedCount = count ? std::optional<std::string>(*count) : std::nullopt,
          .DroppedHost = std::string(host)};
}

void AppendTextForm(std::string* out, const SSHLoginEvent& event) {
  base::RecordText(out)
      .Time("Timestamp", event.Timestamp)
      .Text("Hostname", event.Hostname)
      .Text("Username", event.Username)
      .Text("Method", event.Method)
      .Text("SourceIP", event.SourceIP)
      .Text("Port", event.Port)
      .Text("Service", event.Service)
      .Text("PID", event.PID)
      .Text("Message", event.Message)
      .Close();
}

void AppendTextForm(std::string* out, const Payload& payload) {
  if (payload == nullptr) {
    out->append("<nil>");
  } else {
    // Dereferencing picks the event overload, so this does not recurse.
    AppendTextForm(out, *payload);
  }
}

}  // namespace tarnwick::monitor
