#!/usr/bin/env bash
# The README's main job on a state directory of its own: the updater programs the board while a
# second updater is refused, the board runs the new firmware after the machine's restart, the
# flash holds the image, and the event log is readable. With a 32-bit tree its updater runs, and
# the job says how (natively or under emulation).
# Usage: main_job_test.sh <main-job.sh> <build dir> [<32-bit build dir>]
set -uo pipefail
job=$1 build=$2 updater_tree=${3:-$2}
dir=$(mktemp -d)
finish() { "$build/platform/machine/k719-machine" --state-dir "$dir" --stop; rm -rf "$dir"; }
trap finish EXIT

out=$(K719_STATE_DIR=$dir K719_MACHINE= bash "$job" "$build" "$updater_tree" 2>&1)
status=$?
echo "$out"
passed=0 failures=0
check() { # check <what> <text the output holds>
  if grep -qaF -- "$2" <<<"$out"; then echo "ok: $1"; passed=$((passed + 1)); else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
if ((status == 0)); then echo "ok: the main job ended with 0"; passed=$((passed + 1)); else echo "FAILED: the main job ended with $status"; failures=$((failures + 1)); fi
if [[ $updater_tree != "$build" ]]; then
  check "it says how the 32-bit updater runs" "== The updater is a 32-bit program and runs $(bash "$(dirname "$job")/run32.sh" --how)"
fi
check "the first updater programmed the board" "1048576(0x100000) Bytes flashed"
check "the second updater was refused" "-- the second updater (exit code -5):"
check "with the driver's busy code" "Entering flash-mode returned with 0xe0000006 (Operation aborted because CAN device is busy)"
check "after the restart the updater has nothing to do" "The firmware on board is already up to date!"
check "the flash holds the image" "board0.flash holds image 1 (1048576 bytes) unchanged"
check "the event log shows the board's new firmware in words" "Board-Msg of Card 0: ID=CAN_PCIE719  Drv-Version=0x4201  FW-Version=0x4D"
echo "$passed passed, $failures failed"
((failures == 0))
