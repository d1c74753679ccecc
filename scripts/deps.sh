#!/usr/bin/env bash
# Installs, with apt-get, whichever of the Debian packages tarnwick needs are
# missing. "run" installs what building and running need; "test" adds what
# the tests need (a journald, an SSH server and client, clang's fuzzer, RE2).
# Nothing here names one release's version numbers: the clang tools and
# runtime are those of the release's own clang, and Abseil's runtime comes
# with libabsl-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

run_packages=(cmake ninja-build g++ pkg-config libabsl-dev libsystemd0 tzdata)
test_packages=(clang libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
               systemd openssh-server openssh-client sshpass util-linux iproute2 python3
               debootstrap dpkg-dev build-essential man-db
               debian-archive-keyring gpgv openssl debhelper lintian)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q 'install ok installed' || echo "$p"
  done
}

updated=
install() {
  local missing
  mapfile -t missing < <(missing_of "$@")
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  [[ -n "$updated" ]] || { apt-get update -qq; updated=1; }
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

install "${run_packages[@]}"
if [[ "${1:-run}" == test ]]; then
  install "${test_packages[@]}"
  # The fuzzer runtime, clang-tidy and clang-format of the clang just installed.
  llvm=$(clang -dumpversion | cut -d. -f1)
  install "libclang-rt-$llvm-dev" "clang-tidy-$llvm" "clang-format-$llvm"
  # nspawn, for booting containers, at exactly this machine's systemd version
  # (a plain install would upgrade systemd and libsystemd0 with it).
  install "systemd-container=$(dpkg-query -W -f='${Version}' systemd)"
  # journal-remote, which writes a collector's files in the tests of its
  # directory, at the same version for the same reason.
  install "systemd-journal-remote=$(dpkg-query -W -f='${Version}' systemd)"
  # What building the Debian package takes on this release (debian/control).
  if ! dpkg-checkbuilddeps debian/control 2>/dev/null; then
    [[ -n "$updated" ]] || { apt-get update -qq; updated=1; }
    apt-get build-dep -y -qq ./
  fi
fi
