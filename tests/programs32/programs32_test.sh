#!/usr/bin/env bash
# 32-bit programs on the 64-bit machine host: two of them exchange frames over the board's bus,
# and the 32-bit updater brings the board to its image; after a restart of the machine the board
# runs the new firmware and the updater finds it up to date. The 32-bit programs run through
# scripts/run32.sh (natively, or under qemu-i386 where the kernel cannot or K719_RUN32 asks).
# Usage: programs32_test.sh <run32.sh> <belnor> <peer program> <machine host>
set -uo pipefail
run32=$1 belnor=$2 peer=$3 host=$4
dir=$(mktemp -d)
export K719_STATE_DIR=$dir K719_MACHINE_PROGRAM=$host K719_MACHINE_IDLE_SECONDS=60 K719_MACHINE=
passed=0 failures=0
check() { # check <what> <command...>
  local what=$1; shift
  if "$@"; then echo "ok: $what"; passed=$((passed + 1)); else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
finish() { "$host" --state-dir "$dir" --stop; rm -rf "$dir"; }
trap finish EXIT

elf_class() { od -An -tu1 -j4 -N1 "$1" | tr -d ' '; }
check "the updater is a 32-bit program" test "$(elf_class "$belnor")" = 1
check "the peer is a 32-bit program" test "$(elf_class "$peer")" = 1
how=$("$run32" --how) || exit 1
echo "32-bit programs run $how"

coproc RECEIVER { "$run32" "$peer" receive 0 2; }
# The shell forgets a coprocess's descriptors when it ends, which the receiver may do before
# its last lines are read: read through a copy.
exec {from_receiver}<&"${RECEIVER[0]}"
receiver_pid=$RECEIVER_PID
read -r -t 60 ready <&"$from_receiver"
check "the receiver opened its net" test "$ready" = ready
check "the sender sent two frames" test "$("$run32" "$peer" send 1 2)" = "sent 2"
read -r -t 60 first <&"$from_receiver"
read -r -t 60 second <&"$from_receiver"
check "the receiver got both frames" test "$first $second" = "frame 0x100 frame 0x101"
wait "$receiver_pid"
exec {from_receiver}<&-

updated=$("$run32" "$belnor" -f 0 | tr '\r' '\n')
check "the updater programmed the board" grep -q "^1048576(0x100000) Bytes flashed$" <<<"$updated"
check "the board ran the factory firmware" grep -q "firmware-version = 0.0.69" <<<"$updated"
"$host" --state-dir "$dir" --stop
again=$("$run32" "$belnor" -f 0 | tr '\r' '\n')
check "after the restart the board runs the image's firmware" grep -q "firmware-version = 0.0.77 (Hex: 0.0.4D)" <<<"$again"
check "the updater finds it up to date" grep -q "The firmware on board is already up to date!" <<<"$again"

echo "$passed passed, $failures failed"
((failures == 0))
