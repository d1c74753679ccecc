/*
 * Decides from an entry's fields whether journald reports dropped messages and whether they were
 * the SSH server's, and words the alert. SuppressionAlertMessage does not check the kind of entry
 * itself, so IsSuppressionNotice has to come first.
 */
#include "internal/monitor/suppression_notice.h"

namespace tarnwick::monitor {
namespace {

bool IsSSHServerUnit(std::string_view unit) {
  if (unit == "ssh.service" || unit == "sshd.service") return true;
  constexpr std::string_view kSuffix = ".service";
  for (const std::string_view prefix : {std::string_view("ssh@"), std::string_view("sshd@")}) {
    // An instance: the template's name, '@', a non-empty instance, the suffix.
    if (unit.size() > prefix.size() + kSuffix.size() && unit.starts_with(prefix) &&
        unit.ends_with(kSuffix)) {
      return true;
    }
  }
  return false;
}

bool IsSSHServerCommand(std::string_view comm) {
  return comm == "sshd" || comm == "sshd-session" || comm == "sshd-auth";
}

// The value of `name`, or nothing when the field is absent or empty.
std::optional<std::string_view> NonEmpty(const journal::EntryFields& fields,
                                         std::string_view name) {
  const std::optional<std::string_view> value = fields.Find(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool IsSuppressionNotice(const journal::EntryFields& fields) {
  // An absent field compares unequal. journald sets _TRANSPORT itself, so a program that logs the
  // same MESSAGE_ID does not match.
  return fields.Find("MESSAGE_ID") == kSuppressedMessageId &&
         fields.Find("_TRANSPORT") == std::string_view("driver");
}

std::optional<std::string> SuppressionAlertMessage(const journal::EntryFields& fields) {
  const std::optional<std::string_view> unit = NonEmpty(fields, "OBJECT_SYSTEMD_UNIT");
  const std::optional<std::string_view> comm = NonEmpty(fields, "OBJECT_COMM");
  if (!(unit && IsSSHServerUnit(*unit)) && !(comm && IsSSHServerCommand(*comm))) {
    return std::nullopt;
  }
  std::string message = "journald丢弃了";
  // The unit is preferred even when only the command matched.
  message += unit ? *unit : *comm;
  message += "的";
  message += NonEmpty(fields, "N_DROPPED").value_or("?");
  message += "条日志";
  return message;
}

}  // namespace tarnwick::monitor
