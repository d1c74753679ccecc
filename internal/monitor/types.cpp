/*
 * Writes a login event as named fields in a fixed order, and a payload as that same text or as
 * "<nil>" when it holds no event.
 */
#include "internal/monitor/types.h"

#include "internal/base/text_form.h"

namespace tarnwick::monitor {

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
    // The dereference selects the event overload; the pointer itself would recurse without end.
    AppendTextForm(out, *payload);
  }
}

}  // namespace tarnwick::monitor
