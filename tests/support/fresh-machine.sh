#!/bin/sh
# Runs a program on a simulated machine of its own: the program's machine state directory is a
# new empty directory, removed when the program has ended. The machine hosts that the program
# started there (in that directory or in directories it made inside) are stopped first; the
# host program is $K719_MACHINE_PROGRAM.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/k719-app-XXXXXX")
cleanup() {
  if [ -n "${K719_MACHINE_PROGRAM:-}" ]; then
    find "$dir" -name machine.pid | while read -r pid_file; do
      "$K719_MACHINE_PROGRAM" --state-dir "$(dirname "$pid_file")" --stop >/dev/null 2>&1 || true
    done
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
K719_STATE_DIR=$dir "$@"
