#!/usr/bin/env bash
# Installs the build tree into a temporary prefix and builds applications against it as a user
# would: the README's program and an SDO program through the CMake packages, the README's
# program once more through pkg-config; each runs on a machine of its own.
#   install_test.sh <build dir> <source dir> <C compiler> [compiler and linker flags]
set -euo pipefail
build=$1 source=$2 cc=$3 flags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/k719-install-XXXXXX")
prefix=$work/prefix
# The programs reach the installed machine host, which is stopped before the tree goes.
export K719_MACHINE_PROGRAM=$prefix/bin/k719-machine
cleanup() {
  find "$work" -name machine.pid | while read -r pid_file; do
    "$K719_MACHINE_PROGRAM" --state-dir "$(dirname "$pid_file")" --stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
# The deliverables by their names: the API library also as telvo64, the SDO library and the
# property-page provider with their width in the name.
for f in include/telvo.h include/praven.h bin/belnor bin/k719-machine lib/cmake/telvo/telvoConfig.cmake \
         lib/cmake/praven/pravenConfig.cmake lib/pkgconfig/telvo.pc lib/pkgconfig/praven.pc \
         lib/libtelvo.so lib/libtelvo64.so lib/libpraven64.so lib/libveska64.so; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done

# The program of the README's section "Writing an application".
mkdir -p "$work/consumer"
cp "$source/tests/install/consumer/"* "$work/consumer/"
awk '/^## Writing an application/ { section = 1 }
     section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' "$source/README.md" >"$work/consumer/first_app.c"
[[ -s $work/consumer/first_app.c ]] || { echo "README: no program in 'Writing an application'" >&2; exit 1; }

run() {  # run <exit status> <text the output must hold> <program> [arguments]: on a fresh machine
  local status=$1 expect=$2
  shift 2
  local state out got
  state=$(mktemp -d "$work/state-XXXXXX")
  set +e
  out=$(K719_STATE_DIR=$state "$@" </dev/null 2>&1)
  got=$?
  set -e
  echo "$out"
  [[ $got == "$status" ]] || { echo "$*: exit status $got, expected $status" >&2; exit 1; }
  grep -q -F -- "$expect" <<<"$out" || { echo "$*: no '$expect' in its output" >&2; exit 1; }
}

echo "== CMake packages"
cmake -S "$work/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run 0 "net 1 received 0x123" "$work/cmake-build/first_app"
run 0 "CAN CAL 2.7.5" "$work/cmake-build/sdo_version"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/first_app_pc" "$work/consumer/first_app.c" $(pkg-config --cflags --libs telvo) \
  -Wl,-rpath,"$prefix/lib"
run 0 "net 1 received 0x123" "$work/first_app_pc"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/sdo_version_pc" "$work/consumer/sdo_version.c" $(pkg-config --cflags --libs praven) \
  -Wl,-rpath,"$prefix/lib"
run 0 "CAN CAL 2.7.5" "$work/sdo_version_pc"

echo "== installed program"
run 255 "Usage: belnor [-f] net-number" "$prefix/bin/belnor"
