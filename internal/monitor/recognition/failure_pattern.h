#pragma once

#include <string_view>

namespace tarnwick::monitor {

// The forms in which the SSH server (OpenSSH 9.2 and 10) tells of a failed
// attempt to log in, each from the server's privileged process. One wrong
// password may be told in several forms (PAM's line, then the server's own),
// and some forms tell once for a whole connection, so the failures of one
// connection are counted by the form that tells of most of them, never by
// adding the forms up. No single wrong attempt gives more than one line of a
// form.
enum class FailureForm {
  // "Failed M for [invalid user ]U from A port P ssh2": a method M refused.
  // One line per wrong password; keyboard-interactive/pam ("Failed
  // keyboard-interactive/pam for ...") only for an unknown user, or once a
  // connection has failed half its MaxAuthTries.
  kFailedMethod,
  // PAM's pam_unix: "pam_unix(sshd:auth): authentication failure; logname=
  // uid=0 euid=0 tty=ssh ruser= rhost=A[  user=U]", the user only when it
  // exists. By password: once per connection, at its first wrong password
  // (the later ones PAM sums up at the end, "PAM N more authentication
  // failures; ...", which counts for nothing). By keyboard-interactive: once
  // per wrong answer, but from a child process of its own, so under a _PID of
  // its own.
  kPamFailure,
  // "Invalid user U from A port P": once per connection, when the user named
  // does not exist, before any attempt.
  kInvalidUser,
  // "error: maximum authentication attempts exceeded for [invalid user ]U
  // from A port P ssh2 [preauth]": once, when a connection reaches
  // MaxAuthTries.
  kMaxAttempts,
  // "Connection closed by authenticating user U A port P [preauth]", or "by
  // invalid user U": the client went away while still authenticating. Once
  // per connection; the only line that a refused key gives.
  kClosedUnaccepted,
  // The server's own word on PAM's verdict for a keyboard-interactive answer:
  // "error: PAM: Authentication failure for [illegal user ]U from A". One per
  // wrong answer, under the connection's _PID.
  kPamError,
  kCount,  // not a form: how many there are; stays last
};

// A failed attempt as its message gives it; views into the message.
struct FailureMatch {
  FailureForm form = FailureForm::kCount;
  std::string_view address;  // a link-local address keeps its zone ("fe80::1%eth0")
  std::string_view user;     // "invalid user " or "illegal user " taken off; empty when none
};

// Matches `message` against the forms above, each anchored at its first byte
// and taken as bytes. The address is read where no text of the client's
// choosing can move it: the server logs the user name, which the client
// chose, in the middle of these messages (it may hold spaces, " from
// 6.6.6.6 port 1 ssh2", "rhost=6.6.6.6" and so on; the server writes control
// bytes, bytes from 0x80 up and '\' escaped, and cuts the name off at the
// first ':'). So the address is taken from the fixed tail that the server
// writes after the user name (" A port P ssh2", " A port P [preauth]", " from
// A"), or, in PAM's line, from rhost=, which the server sets and which stands
// before the user name. The address is a run of the bytes [0-9a-fA-F.:],
// with a zone after '%' as in MatchAcceptedLogin; the port a run of digits.
//
// A form that ends in " [preauth]" is one that the unprivileged process
// logged and the privileged one passed on with that ending; a line too long
// for the server's buffer loses its ending whole, so a line that still has
// it was not cut, and its tail is the server's own even though its user name
// has no length limit. The other forms cut the user name at 100 bytes.
//
// Any message that is none of these forms, or not wholly so, is no failure.
bool MatchFailedAttempt(std::string_view message, FailureMatch* match);

}  // namespace tarnwick::monitor
