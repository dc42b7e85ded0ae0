#!/usr/bin/env bash
# The main job: the firmware updater brings the board of net 0 to the firmware image it carries,
# on the simulated machine whose state (registry, board flash, event log) lives in
# <build dir>/machine. Usage: main-job.sh <build dir>
set -euo pipefail
build=${1:?usage: main-job.sh <build dir>}
export K719_STATE_DIR=${K719_STATE_DIR:-$build/machine}
mkdir -p "$K719_STATE_DIR"
# The progress line is redrawn in place with carriage returns; a log keeps its last state.
set +e
"$build/wdf/fw/qelacc/belnor/belnor" -f 0 | tr '\r' '\n' | grep -av '^[|-] [0-9]* Bytes flashed [|-] *$'
status=${PIPESTATUS[0]}
set -e
((status == 0)) || exit "$status"
echo
echo "Machine state in $K719_STATE_DIR; its event log:"
cat "$K719_STATE_DIR/eventlog.txt"
