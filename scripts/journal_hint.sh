#!/usr/bin/env bash
# Run by scripts/run.sh just before it starts tarnwick: when this machine gives
# tarnwick no journal to follow, says why in two lines on standard error and
# what to do instead. No journal at all (no journald runs, no journal files):
# points to the demo. A journal that this user may not read: points to the
# systemd-journal group. Otherwise says nothing. Never fails: tarnwick runs all
# the same and reports its own error.
set -uo pipefail

journal_dirs=(/run/log/journal /var/log/journal)
# The default journal namespace's folders are named by a machine ID; a
# namespace's folder adds ".NAME", and tarnwick does not read it.
machine_dir='.*/journal/[0-9a-f]{32}'

# Whether this machine keeps a journal: journald's socket, or a journal file
# or machine folder in a journal folder, even one this user may not open.
journal_present() {
  [[ -S /run/systemd/journal/socket ]] ||
    [[ -n "$(find "${journal_dirs[@]}" -mindepth 1 -maxdepth 1 -regextype posix-extended \
      \( -regex "$machine_dir" -o -regex '.*\.journal~?' \) -print -quit 2>/dev/null)" ]]
}

# Whether this user may read one of the journal files that tarnwick opens.
journal_readable() {
  [[ -n "$(find "${journal_dirs[@]}" -maxdepth 2 -regextype posix-extended \
    -regex "($machine_dir|.*/journal)/[^/]+\.journal~?" -readable -print -quit 2>/dev/null)" ]]
}

user=$(id -un)
if ! journal_present; then
  echo "run.sh: this machine has no systemd journal (no journald runs, and /run/log/journal and" \
    "/var/log/journal hold no journal files), so tarnwick will stop at once." >&2
  echo "run.sh: to see it at work anyway, run the demo, which brings a journal of its own:" \
    "bash scripts/demo.sh" >&2
elif ((EUID != 0)) && ! journal_readable; then
  echo "run.sh: this machine has a journal, but $user may not read it, so tarnwick will stop" \
    "at once." >&2
  echo "run.sh: run it as root, or add $user to the group systemd-journal" \
    "(usermod -a -G systemd-journal $user) and log in again." >&2
fi
exit 0
