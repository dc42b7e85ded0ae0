#!/usr/bin/env bash
# Runs a 32-bit x86 program: natively where this machine's kernel runs 32-bit programs, else
# under qemu-i386 (Debian package qemu-user, which scripts/install-deps.sh installs where it is
# needed). Whether the kernel can is found by running a tiny 32-bit program.
#
#   run32.sh PROGRAM [ARGUMENT...]   runs the program; its exit status is the program's
#   run32.sh --how                   says how 32-bit programs run here; fails when they cannot
#   run32.sh --emulator-needed       succeeds when qemu-i386 is needed here
#
# K719_RUN32=emulate runs every program under qemu-i386, also where the kernel could run it
# (to try the emulated path on any machine); unset or "auto" chooses as above. When 32-bit
# programs cannot run at all, the script says why and fails with exit status 125.
set -euo pipefail

mode=${K719_RUN32:-auto}
case "$mode" in
  auto|emulate) ;;
  *) echo "run32.sh: K719_RUN32 is '$mode'; it takes 'auto' or 'emulate'" >&2; exit 125 ;;
esac

# True when the kernel runs the 32-bit program that ends with exit status 32: an ELF header,
# one loadable segment, and the code mov eax,1 (exit); mov ebx,32; int 0x80.
kernel_runs_32bit() {
  local probe status
  probe=$(mktemp "${TMPDIR:-/tmp}/k719-run32-XXXXXX")
  printf '%b' \
    '\x7fELF\x01\x01\x01\0\0\0\0\0\0\0\0\0\x02\0\x03\0\x01\0\0\0\x54\x80\x04\x08\x34\0\0\0' \
    '\0\0\0\0\0\0\0\0\x34\0\x20\0\x01\0\0\0\0\0\0\0' \
    '\x01\0\0\0\0\0\0\0\0\x80\x04\x08\0\x80\x04\x08\x60\0\0\0\x60\0\0\0\x05\0\0\0\0\x10\0\0' \
    '\xb8\x01\0\0\0\xbb\x20\0\0\0\xcd\x80' >"$probe"
  chmod 700 "$probe"
  status=0
  "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  ((status == 32))
}

emulator_needed() { [[ $mode == emulate ]] || ! kernel_runs_32bit; }

# How 32-bit programs run here, as the words "natively" or "under emulation (...)".
how() {
  if ! emulator_needed; then
    # A kernel may itself hand 32-bit programs to the emulator.
    local binfmt=/proc/sys/fs/binfmt_misc/qemu-i386
    if [[ -r $binfmt ]] && [[ $(head -n 1 "$binfmt") == enabled ]]; then
      echo "under emulation (the kernel hands them to qemu-i386)"
    else
      echo "natively"
    fi
    return
  fi
  if ! command -v qemu-i386 >/dev/null; then
    if [[ $mode == emulate ]]; then
      echo "run32.sh: K719_RUN32=emulate, but qemu-i386 is not installed (Debian package qemu-user)" >&2
    else
      echo "run32.sh: this machine's kernel runs no 32-bit programs, and qemu-i386 is not installed" \
        "(Debian package qemu-user; scripts/install-deps.sh installs it)" >&2
    fi
    return 125
  fi
  if [[ $mode == emulate ]]; then
    echo "under emulation (qemu-i386, as K719_RUN32=emulate asks)"
  else
    echo "under emulation (qemu-i386: this machine's kernel runs no 32-bit programs)"
  fi
}

case "${1:-}" in
  "") echo "usage: run32.sh PROGRAM [ARGUMENT...] | --how | --emulator-needed" >&2; exit 125 ;;
  --how) how; exit ;;
  --emulator-needed) emulator_needed; exit ;;
esac
if emulator_needed; then
  how >/dev/null || exit 125
  # The emulator takes a file, not a name to look up in the PATH.
  program=$(command -v -- "$1") || { echo "run32.sh: no program $1" >&2; exit 127; }
  shift
  exec qemu-i386 "$program" "$@"
fi
exec "$@"
