#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, which is then moved elsewhere, and builds
# applications against it as a user would: the README's program and an SDO program through the
# CMake packages, the README's program once more through pkg-config (which alone gives what the
# program needs to find the libraries); each runs on a machine of its own, as do the installed
# programs (the updater, and the device manager of a 64-bit tree). The programs find the
# machine host in the prefix's bin/ by themselves; without one there, a program says once where
# it looked.
#   install_test.sh <build dir> <source dir> <C compiler> [<flags> [<width> [<64-bit host>]]]
# A 32-bit tree (width 32) has no host of its own: the 64-bit host is put into the prefix's
# bin/, and the 32-bit programs run through scripts/run32.sh.
set -euo pipefail
build=$1 source=$2 cc=$3 flags=${4:-} width=${5:-64} host64=${6:-}
work=$(readlink -f "$(mktemp -d "${TMPDIR:-/tmp}/k719-install-XXXXXX")")
prefix=$work/prefix
host=$prefix/bin/k719-machine
unset K719_MACHINE_PROGRAM
runner=()
[[ $width == 32 ]] && runner=(bash "$source/scripts/run32.sh")
cleanup() {
  find "$work" -name machine.pid | while read -r pid_file; do
    "$host" --state-dir "$(dirname "$pid_file")" --stop >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Installed in one place and used from another: nothing may hold the place it was installed to.
cmake --install "$build" --prefix "$work/staged" >/dev/null
mv "$work/staged" "$prefix"
# The deliverables by their names: the SDO library with its width in the name; in a 64-bit tree
# also the API library as telvo64, the property-page provider and the machine host.
expected=(include/telvo.h include/praven.h bin/belnor lib/cmake/telvo/telvoConfig.cmake
  lib/cmake/praven/pravenConfig.cmake lib/pkgconfig/telvo.pc lib/pkgconfig/praven.pc
  lib/libtelvo.so "lib/libpraven$width.so")
[[ $width == 64 ]] && expected+=(bin/k719-machine bin/k719-devmgr lib/libtelvo64.so lib/libveska64.so)
for f in "${expected[@]}"; do
  [[ -e $prefix/$f ]] || { echo "not installed: $f" >&2; exit 1; }
done
if [[ $width == 32 ]]; then
  [[ -x $host64 ]] || { echo "no 64-bit machine host: '$host64'" >&2; exit 1; }
  cp "$host64" "$host"
fi

# The program of the README's section "Writing an application".
mkdir -p "$work/consumer"
cp "$source/tests/install/consumer/"* "$work/consumer/"
awk '/^## Writing an application/ { section = 1 }
     section && /^```c$/ { code = 1; next }
     code && /^```$/ { exit }
     code { print }' "$source/README.md" >"$work/consumer/first_app.c"
[[ -s $work/consumer/first_app.c ]] || { echo "README: no program in 'Writing an application'" >&2; exit 1; }

state="" out=""
run() {  # run <exit status> <text the output must hold> <program> [arguments]: on a fresh machine
  local status=$1 expect=$2
  shift 2
  local got
  state=$(mktemp -d "$work/state-XXXXXX")
  set +e
  out=$(K719_STATE_DIR=$state K719_MACHINE_IDLE_SECONDS=60 "${runner[@]}" "$@" </dev/null 2>&1)
  got=$?
  set -e
  echo "$out"
  [[ $got == "$status" ]] || { echo "$*: exit status $got, expected $status" >&2; exit 1; }
  grep -q -F -- "$expect" <<<"$out" || { echo "$*: no '$expect' in its output" >&2; exit 1; }
}
started_host() {  # the program of the machine host that the last run started
  local pid
  pid=$(cat "$state/machine.pid" 2>/dev/null) && readlink "/proc/$pid/exe"
}
expect_host() {  # expect_host <program>: the last run started that machine host
  [[ $(started_host) == "$1" ]] || { echo "the program started the machine host '$(started_host)', not $1" >&2; exit 1; }
}

echo "== CMake packages"
cmake -S "$work/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
run 0 "net 1 received 0x123" "$work/cmake-build/first_app"
expect_host "$host"
run 0 "CAN CAL 2.7.5" "$work/cmake-build/sdo_version"

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/first_app_pc" "$work/consumer/first_app.c" $(pkg-config --cflags --libs telvo)
run 0 "net 1 received 0x123" "$work/first_app_pc"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/sdo_version_pc" "$work/consumer/sdo_version.c" $(pkg-config --cflags --libs praven)
run 0 "CAN CAL 2.7.5" "$work/sdo_version_pc"

echo "== installed programs"
run 255 "Usage: belnor [-f] net-number" "$prefix/bin/belnor"
if [[ $width == 64 ]]; then
  # The device manager draws the pages of the prefix's machine host with what the API library reports.
  run 0 "Pages of 1 board(s)" "$prefix/bin/k719-devmgr" --out "$work/pages"
  expect_host "$host"
  grep -q ">AB001234</text>" "$work/pages/board0.svg" ||
    { echo "k719-devmgr: the page shows no serial number from the API library" >&2; exit 1; }
fi

echo "== where a program finds the machine host"
# One beside the program comes before the prefix's.
mkdir "$work/beside"
cp "$work/first_app_pc" "$host" "$work/beside/"
run 0 "net 1 received 0x123" "$work/beside/first_app_pc"
expect_host "$work/beside/k719-machine"
# With none in the prefix, the PATH's; with none there either, the program says where it looked.
cp -a "$prefix" "$work/hostless"
rm "$work/hostless/bin/k719-machine"
mkdir "$work/app" "$work/path"
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/app/first_app" "$work/consumer/first_app.c" \
  $(PKG_CONFIG_PATH=$work/hostless/lib/pkgconfig pkg-config --cflags --libs telvo)
cp "$host" "$work/path/"
PATH=$work/path:/usr/bin:/bin run 0 "net 1 received 0x123" "$work/app/first_app"
expect_host "$work/path/k719-machine"
PATH=/usr/bin:/bin run 1 "canOpen net 0: " "$work/app/first_app"
told=$(grep -c "^k719: " <<<"$out" || true)
[[ $told == 1 ]] || { echo "the program said $told times why it reached no machine host, not once" >&2; exit 1; }
for place in "$work/app/k719-machine" "$work/hostless/bin/k719-machine" "in the PATH"; do
  grep -q -F -- "$place" <<<"$out" || { echo "the program did not say that it looked $place" >&2; exit 1; }
done
