/*
 * Sorts one journal entry by its fields alone, keeping nothing from one entry to the next. The
 * drop notice is tested first and ends the matter either way; after it come the accepted login and
 * then the failure forms, and the first that fits decides. The match list built here is what
 * narrows the journal before entries reach that test.
 */
#include "internal/monitor/recognition/recognition.h"

#include <algorithm>

#include "internal/monitor/recognition/failure_pattern.h"

namespace tarnwick::monitor {
namespace {

bool IsServerUnit(std::string_view unit) {
  if (unit == "ssh.service" || unit == "sshd.service") return true;
  constexpr std::string_view kSuffix = ".service";
  // The size test is strict: "ssh@.service" has 12 bytes, 4 of prefix and 8 of suffix, so its
  // empty instance is refused.
  for (const std::string_view prefix : {std::string_view("ssh@"), std::string_view("sshd@")}) {
    // An instance: the template's name, '@', a non-empty instance, the suffix.
    if (unit.size() > prefix.size() + kSuffix.size() && unit.starts_with(prefix) &&
        unit.ends_with(kSuffix)) {
      return true;
    }
  }
  return false;
}

bool IsServerProgram(std::string_view comm) {
  return std::ranges::find(kServerPrograms, comm) != std::end(kServerPrograms);
}

// The value of `name`, or nothing when the field is absent or empty.
std::optional<std::string_view> NonEmpty(const journal::EntryFields& fields,
                                         std::string_view name) {
  const std::optional<std::string_view> value = fields.Find(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

Recognition Notice(const journal::EntryFields& fields) {
  const std::optional<std::string_view> unit = NonEmpty(fields, "OBJECT_SYSTEMD_UNIT");
  const std::optional<std::string_view> comm = NonEmpty(fields, "OBJECT_COMM");
  // Either field is enough, so a unit of another name still counts when the command is the
  // server's, and that unit is then the one reported. Without a unit, passing this test means comm
  // is set.
  if (!(unit && IsServerUnit(*unit)) && !(comm && IsServerProgram(*comm))) return {};
  return DroppedLines{.unit = unit ? *unit : *comm, .count = NonEmpty(fields, "N_DROPPED")};
}

}  // namespace

const std::vector<MatchBranch>& JournalMatches() {
  static const auto* const branches = [] {
    MatchBranch server = {"_TRANSPORT=syslog", "_UID=0"};
    // libsystemd ORs matches on the same field and ANDs different fields, so either identifier
    // will do, but the transport and UID must hold as well.
    for (const std::string_view identifier : kLoginIdentifiers) {
      server.push_back("SYSLOG_IDENTIFIER=" + std::string(identifier));
    }
    MatchBranch notice = {"_UID=0", "_TRANSPORT=driver",
                          "MESSAGE_ID=" + std::string(kSuppressedMessageId)};
    // Never freed, so the reference handed out stays valid through static destruction.
    return new std::vector<MatchBranch>{std::move(server), std::move(notice)};
  }();
  return *branches;
}

Recognition Recognize(const journal::EntryFields& fields) {
  if (fields.Find("MESSAGE_ID") == kSuppressedMessageId &&
      fields.Find("_TRANSPORT") == std::string_view("driver")) {
    return Notice(fields);
  }
  const std::optional<std::string_view> message = fields.Find("MESSAGE");
  if (!message) return {};
  if (AcceptedLogin login;
      PassesKeywordTest(*message) && MatchAcceptedLogin(*message, &login.match)) {
    login.message = *message;
    login.hostname = fields.Find("_HOSTNAME").value_or(std::string_view());
    login.service = fields.Find("SYSLOG_IDENTIFIER").value_or(std::string_view());
    login.pid = fields.Find("_PID").value_or(std::string_view());
    return login;
  }
  // Not gated by the keyword test: "Invalid user U from A port P" need hold none of its words.
  if (FailureMatch failure; MatchFailedAttempt(*message, &failure)) {
    return FailedAttempt{.form = failure.form,
                         .address = failure.address,
                         .user = failure.user,
                         .pid = fields.Find("_PID").value_or(std::string_view())};
  }
  return {};
}

}  // namespace tarnwick::monitor
