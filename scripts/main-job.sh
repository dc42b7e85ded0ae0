#!/usr/bin/env bash
# The main job: the 32-bit firmware updater brings the board of net 0 to the firmware image it
# carries, on the simulated machine whose state (registry, board flash, event log) lives in
# <build dir>/machine and which the machine host of <build dir> runs. The machine is then
# restarted (its host stopped, as a power cycle), and the updater, run again, finds the board
# running the new firmware. A 32-bit updater runs natively where this machine's kernel runs
# 32-bit programs, else under qemu-i386 (scripts/run32.sh); the job says which.
# Usage: main-job.sh <build dir> [<32-bit build dir>]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: main-job.sh <build dir> [<32-bit build dir>]}
build32=${2:-${build%/}32}
export K719_STATE_DIR=${K719_STATE_DIR:-$build/machine}
export K719_MACHINE_PROGRAM=$build/platform/machine/k719-machine
mkdir -p -m 0700 "$K719_STATE_DIR"  # the machine uses only a state directory that is the user's alone
belnor=$build32/wdf/fw/qelacc/belnor/belnor
host=$K719_MACHINE_PROGRAM
run=()
if [[ $(od -An -tu1 -j4 -N1 "$belnor" | tr -d ' ') == 1 ]]; then
  how=$("$root/scripts/run32.sh" --how) || { echo "The 32-bit updater cannot run on this machine." >&2; exit 1; }
  echo "== The updater is a 32-bit program and runs $how"
  run=("$root/scripts/run32.sh")
else
  echo "== The updater is a 64-bit program"
fi
echo "== The updater programs board 0; a second updater comes meanwhile"
# Both programs reach the one machine host and its driver. The first is paused once it has
# entered flash mode, so that the second surely comes while the first holds the board's flash:
# the driver refuses the second at its enter command (it ends with -5).
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${run[@]}" "$belnor" -f 0 >"$log" &
first=$!
# At most a minute: the first may also end before it gets there.
for ((i = 0; i < 1200; i++)); do
  if grep -aq "Flashing" "$log" || ! kill -0 "$first" 2>/dev/null; then break; fi
  sleep 0.05
done
kill -STOP "$first" 2>/dev/null || true
set +e
second=$("${run[@]}" "$belnor" -f 0)
second_status=$?
set -e
kill -CONT "$first" 2>/dev/null || true
set +e
wait "$first"
status=$?
set -e
# The progress line is redrawn in place with carriage returns; a log keeps its last state.
tr '\r' '\n' <"$log" | grep -av '^[|-] [0-9]* Bytes flashed [|-] *$'
((status == 0)) || exit "$status"
echo "-- the second updater (exit code $((second_status > 127 ? second_status - 256 : second_status))):"
tr '\r' '\n' <<<"$second" | grep -a "flash-mode\|Bytes flashed *\*"

echo "== Power cycle: the machine host shuts the machine down"
"$host" --state-dir "$K719_STATE_DIR" --stop

echo "== The updater again, answering no: the board runs the new firmware"
set +e
after=$(echo n | "${run[@]}" "$belnor" 0 | tr '\r' '\n')
status=$?
set -e
grep -a -A3 "Current FW of CAN hardware" <<<"$after"
grep -a "up to date\|newer than" <<<"$after"
((status == 0)) || exit "$status"
grep -q "already up to date" <<<"$after" || { echo "the board does not run the image's firmware"; exit 1; }

echo "== The flash against the image, byte for byte"
# The board stores every byte bit-reversed; tr turns the chip's bytes back into the image's.
from="" to=""
for ((b = 0; b < 256; b++)); do
  r=0
  for ((i = 0; i < 8; i++)); do r=$((r | ((b >> i) & 1) << (7 - i))); done
  from+=$(printf '\\%03o' "$b")
  to+=$(printf '\\%03o' "$r")
done
image=$build/wdf/fw/qelacc/belnor/images/belnor_image_1.bin
size=$(stat -c %s "$image")
if head -c "$size" "$K719_STATE_DIR/board0.flash" | LC_ALL=C tr "$from" "$to" | cmp -s - "$image"; then
  echo "board0.flash holds image 1 ($size bytes) unchanged"
else
  echo "board0.flash differs from image 1"
  exit 1
fi
"$host" --state-dir "$K719_STATE_DIR" --stop

echo
echo "Machine state in $K719_STATE_DIR; its event log:"
"$host" --state-dir "$K719_STATE_DIR" --event-log
