#!/usr/bin/env bash
# Installs, with apt-get, whichever of the Debian packages tarnwick needs are
# missing. "run" installs what building and running need; "test" adds what
# the tests need (a journald, an SSH server and client, clang's fuzzer, RE2).
set -euo pipefail

run_packages=(cmake ninja-build g++ pkg-config libabsl-dev libsystemd0 tzdata)
test_packages=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
               systemd openssh-server openssh-client sshpass util-linux iproute2 python3
               debootstrap dpkg-dev clang-tidy man-db)
# Building the Debian package; booting containers with nspawn at exactly this machine's
# systemd version (a plain install would upgrade systemd and libsystemd0 with it).
systemd_version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
test_packages+=(debhelper lintian "systemd-container${systemd_version:+=$systemd_version}")

packages=("${run_packages[@]}")
[[ "${1:-run}" == test ]] && packages+=("${test_packages[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "${p%%=*}" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
