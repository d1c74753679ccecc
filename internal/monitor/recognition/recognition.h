#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/journal/entry_fields.h"
#include "internal/journal/reader.h"
#include "internal/monitor/recognition/failure_pattern.h"
#include "internal/monitor/recognition/login_pattern.h"

namespace tarnwick::monitor {

// Which journal entries count, and what each one says. Pure functions over an
// entry's fields; the follower narrows the journal with JournalMatches() and
// hands every entry it reads to Recognize().

// The SSH server's programs. Before OpenSSH 9.8 the listener (sshd) logs
// accepted logins; from 9.8 on a per-connection sshd-session does, beside an
// unprivileged sshd-auth that never logs them.
inline constexpr std::string_view kServerPrograms[] = {"sshd", "sshd-session", "sshd-auth"};
// Those of kServerPrograms whose syslog identifier accepted logins carry.
inline constexpr std::string_view kLoginIdentifiers[] = {"sshd", "sshd-session"};

// MESSAGE_ID of journald's notice that it dropped a service's messages over
// the service's rate limit ("Suppressed N messages from UNIT"). journald
// writes it itself, with _TRANSPORT=driver, when the service logs again after
// the interval in which it dropped them.
inline constexpr std::string_view kSuppressedMessageId = "a596d6fe7bfa4994828e72309e95d61e";

using journal::MatchBranch;

// The branches that narrow the journal, ORed. The first is the SSH server's
// own syslog entries: the server logs accepted logins from its privileged
// process, so requiring _UID=0 (which journald takes from the kernel) keeps
// other local users from forging them. The second is journald's notice that
// it dropped lines; _TRANSPORT=driver and _UID=0 are set by journald itself,
// so no client can forge one either. libsystemd tests the fields of a branch
// from the last added to the first and gives up at the first that fails, so
// in each the field that fewest entries have comes last: the server's
// SYSLOG_IDENTIFIER, the notice's MESSAGE_ID, which nearly no entry has;
// another program's entry then costs each branch one field's lookup (a
// collector's hosts write mostly other programs' lines).
const std::vector<MatchBranch>& JournalMatches();

// An accepted login as its entry gives it; views into the entry's fields.
struct AcceptedLogin {
  LoginMatch match;           // method, user, address and port from the message
  std::string_view message;   // MESSAGE, whole
  std::string_view hostname;  // _HOSTNAME; empty when absent
  std::string_view service;   // SYSLOG_IDENTIFIER; empty when absent
  std::string_view pid;       // _PID; empty when absent
};

// journald's notice that it dropped lines of the SSH server; views into the
// entry's fields.
struct DroppedLines {
  std::string_view unit;                  // OBJECT_SYSTEMD_UNIT, else OBJECT_COMM
  std::optional<std::string_view> count;  // N_DROPPED; nothing when absent or empty
};

// A failed attempt to log in as its entry gives it (MatchFailedAttempt);
// views into the entry's fields. The address is the server's own text in a
// place that no text the client chose can move.
struct FailedAttempt {
  FailureForm form;
  std::string_view address;  // as the message gives it; a link-local zone kept
  std::string_view user;     // the user name tried; empty when the form gives none
  std::string_view pid;      // _PID: the lines of one connection share it; empty when absent
};

// What one entry is: an accepted login, a failed attempt, a notice of dropped
// server lines, or nothing (std::monostate). Views stay valid while `fields`
// is unchanged.
using Recognition = std::variant<std::monostate, AcceptedLogin, FailedAttempt, DroppedLines>;

// A notice is journald's own (that MESSAGE_ID from its driver), and is about
// the server when OBJECT_SYSTEMD_UNIT is ssh.service, sshd.service or an
// instance ssh@X.service / sshd@X.service, or when OBJECT_COMM is one of
// kServerPrograms; a notice that names neither unit nor command is nothing,
// and a notice is never read as a login. Any other entry is a login when its
// MESSAGE passes the keyword test and starts with an accepted-login message
// (MatchAcceptedLogin), else a failed attempt when its MESSAGE is wholly one
// of the failure forms (MatchFailedAttempt). Whose entry it is, Recognize
// does not look at: JournalMatches() admits only the server's own.
Recognition Recognize(const journal::EntryFields& fields);

}  // namespace tarnwick::monitor
