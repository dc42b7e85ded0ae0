#!/usr/bin/env bash
# scripts/run32.sh runs a 32-bit program with its arguments and exit status, natively or under
# qemu-i386 as this machine allows; K719_RUN32=emulate runs it under qemu-i386 on any machine;
# where the emulator is needed but missing, or the switch is mistaken, it fails loudly.
# Usage: run32_test.sh <run32.sh> <32-bit echo_args program>
set -uo pipefail
run32=$1 program=$2
passed=0 failures=0
check() { # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The emulator as found in the PATH, behind a stand-in that notes each use.
real_qemu=$(command -v qemu-i386)
mkdir "$work/noting"
printf '#!/bin/sh\necho used >>"%s"\nexec "%s" "$@"\n' "$work/uses" "$real_qemu" >"$work/noting/qemu-i386"
chmod +x "$work/noting/qemu-i386"

expected=$'32-bit\n[a b]\n[]\n[*]'
for mode in auto emulate; do
  rm -f "$work/uses"
  how=$(K719_RUN32=$mode PATH=$work/noting:$PATH "$run32" --how)
  out=$(K719_RUN32=$mode PATH=$work/noting:$PATH "$run32" "$program" 7 "a b" "" "*")
  status=$?
  check "$mode: the program ran with its arguments ($how)" test "$out" = "$expected"
  check "$mode: its exit status came back" test "$status" = 7
  if [[ $how == natively || $how == *"the kernel hands them"* ]]; then
    check "$mode: the script ran the program itself" test ! -e "$work/uses"
  else
    check "$mode: the emulator ran the program" test "$(cat "$work/uses" 2>/dev/null)" = used
  fi
  if [[ $mode == emulate ]]; then
    check "emulate: it says so" grep -q "^under emulation (qemu-i386, as K719_RUN32=emulate asks)$" <<<"$how"
  fi
done

# A PATH without qemu-i386 but with what the script itself needs.
mkdir "$work/bare"
for tool in bash mktemp chmod rm head; do ln -s "$(command -v "$tool")" "$work/bare/$tool"; done
out=$(K719_RUN32=emulate PATH=$work/bare "$run32" "$program" 0 2>&1)
status=$?
check "without qemu-i386, K719_RUN32=emulate fails (exit status $status)" test "$status" = 125
check "and says that qemu-user is missing" grep -q "qemu-i386 is not installed (Debian package qemu-user)" <<<"$out"
check "and runs nothing" test "$(grep -c -- "-bit" <<<"$out")" = 0
out=$(K719_RUN32=native "$run32" "$program" 0 2>&1)
status=$?
check "an unknown K719_RUN32 fails (exit status $status)" test "$status" = 125
check "and names the values it takes" grep -q "it takes 'auto' or 'emulate'" <<<"$out"

echo "$passed passed, $failures failed"
((failures == 0))
