#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/journal/entry_fields.h"

namespace tarnwick::monitor {

// MESSAGE_ID of journald's notice that it dropped a service's messages over
// the service's rate limit ("Suppressed N messages from UNIT"). journald
// writes it itself, with _TRANSPORT=driver, when the service logs again after
// the interval in which it dropped them.
inline constexpr std::string_view kSuppressedMessageId = "a596d6fe7bfa4994828e72309e95d61e";

// True when `fields` are such a notice: that MESSAGE_ID, from journald's driver.
bool IsSuppressionNotice(const journal::EntryFields& fields);

// The alert message for a notice about the SSH server, else nothing. The
// notice is about the server when OBJECT_SYSTEMD_UNIT is ssh.service,
// sshd.service or an instance ssh@X.service / sshd@X.service, or when
// OBJECT_COMM is sshd, sshd-session or sshd-auth. The message reads
// "journald丢弃了" + unit + "的" + N + "条日志": unit is OBJECT_SYSTEMD_UNIT,
// else OBJECT_COMM; N is N_DROPPED as given, "?" when the notice has none.
// A notice that names neither unit nor command gives nothing.
std::optional<std::string> SuppressionAlertMessage(const journal::EntryFields& fields);

}  // namespace tarnwick::monitor
