#!/bin/sh
# Runs a program on a simulated machine of its own: the program's machine state directory is a
# new empty directory, removed when the program has ended.
set -eu
dir=$(mktemp -d "${TMPDIR:-/tmp}/k719-app-XXXXXX")
trap 'rm -rf "$dir"' EXIT
K719_STATE_DIR=$dir "$@"
