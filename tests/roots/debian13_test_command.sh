#!/usr/bin/env bash
# The whole test command, scripts/test.sh, as a new user runs it on Debian 13:
# inside a Debian 13 root (tarnwick_test.roots recipe "debian13-test") whose
# packages the command's own scripts/deps.sh installs from the Debian mirror,
# with the root's journald, sshd and toolchain. Fails when that run fails.
#
#   debian13_test_command.sh CACHE
#
# CACHE, in the build tree, keeps the bare root and the layer above it into
# which deps.sh installs, so that a later run starts from the installed
# system (remove CACHE to start afresh). The root sees the checkout at /src
# through an overlay whose writable layer is a temporary folder: the inner
# run's build trees are its own, and the checkout's own build trees (build,
# build-*) are hidden from it. The run has mount and PID namespaces of its
# own, so its mounts and whatever it started end with it. When it fails, the
# temporary folder (with the root's /tmp, where failed scenarios leave their
# files) is kept and its path printed.
set -euo pipefail

if [[ "${1:-}" == --inside ]]; then
  # PID 1 of the new namespaces: mount the root and run the test command in it.
  cache=$2 work=$3 src=$4
  root=$cache/mnt
  mount -t overlay overlay -o "lowerdir=$cache/root,upperdir=$cache/layer/upper,workdir=$cache/layer/work" "$root"
  mkdir -p "$root/src"
  mount -t overlay overlay -o "lowerdir=$src,upperdir=$work/upper,workdir=$work/work" "$root/src"
  mount -t proc proc "$root/proc"
  # Kernel settings are the machine's: packages that the run installs must not
  # apply theirs.
  mount --bind "$root/proc/sys" "$root/proc/sys"
  mount -o remount,bind,ro "$root/proc/sys"
  mount --rbind /sys "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  mount --bind "$work/tmp" "$root/tmp"
  mount --bind /etc/resolv.conf "$root/etc/resolv.conf"
  # Not exec: with PID 1 outside the root, the packages' scripts see that they
  # run in a chroot (ischroot) and leave the machine alone.
  chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" TARNWICK_IN_TEST_ROOT=1 \
    /usr/bin/bash /src/scripts/test.sh
  exit
fi

if (($# != 1)); then
  echo "usage: $0 CACHE" >&2
  exit 2
fi
cd "$(dirname "$0")/../.."
src=$PWD
mkdir -p "$1"
cache=$(realpath "$1")
started=$SECONDS

# The stage must run: a root that cannot be built (status 77 included) fails it.
PYTHONPATH=tests/lib /usr/bin/python3 -m tarnwick_test.roots build debian13-test "$cache/root"

exec 9>"$cache/lock"
flock 9  # one run at a time over the layer
mkdir -p "$cache/layer/upper" "$cache/layer/work" "$cache/mnt"
work=$(mktemp -d /var/tmp/tarnwick-debian13.XXXXXX)
mkdir "$work/upper" "$work/work" "$work/tmp"
chmod 1777 "$work/tmp"
for tree in "$src"/build "$src"/build-*; do
  # An overlay whiteout: the name is absent from the inner view.
  if [[ -e "$tree" ]]; then mknod "$work/upper/${tree##*/}" c 0 0; fi
done

status=0
/usr/bin/unshare --mount --propagation private --pid --fork --kill-child \
  "$src/tests/roots/debian13_test_command.sh" --inside "$cache" "$work" "$src" || status=$?
if ((status == 0)); then
  rm -rf "$work"
  echo "Debian 13 root: the test command passed in $((SECONDS - started)) s"
else
  echo "Debian 13 root: the test command FAILED (status $status) after" \
    "$((SECONDS - started)) s; its files are kept in $work" >&2
fi
exit "$status"
