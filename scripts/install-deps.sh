#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with: the compilers (also for 32-bit
# programs, and Clang for the check of the stand-ins' locks), CMake, Ninja, pkg-config and the
# test libraries; qemu-user where this machine's kernel runs no 32-bit programs (or
# K719_RUN32=emulate asks for the emulator: scripts/run32.sh); and the compiler cache ccache where
# Debian has it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
packages=(g++ g++-multilib clang cmake ninja-build pkgconf libgtest-dev libgmock-dev libbenchmark-dev)
if "$root/scripts/run32.sh" --emulator-needed; then packages+=(qemu-user); fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# Known to apt with a version to install (in the package lists as they are now).
available() { apt-cache policy "$1" 2>/dev/null | grep -q '^ *Candidate: [^(]'; }

missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
optional=()
installed ccache || optional+=(ccache)

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
# The package lists are fetched when something needed is missing; ccache alone is installed when
# the lists at hand have it, so that a machine without it does not fetch them on every run.
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update
fi
for p in "${optional[@]}"; do available "$p" && missing+=("$p"); done
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
