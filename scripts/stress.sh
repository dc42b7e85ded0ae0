#!/usr/bin/env bash
# Runs every test that boots a simulated machine (CTest label "machine") many times in a row
# while each core of this computer is kept busy, in the AddressSanitizer and the
# ThreadSanitizer trees, and reports every failed run with its log.
#
#   scripts/stress.sh [-n RUNS] [-j JOBS] [-t SECONDS] [-R REGEX] [--tree asan|tsan]... [--no-load]
#
#   -n RUNS     runs of each test (default 20)
#   -j JOBS     test runs at a time (default: the number of cores)
#   -t SECONDS  time limit of one run (default: each test's own limit, three times over for the
#               load; cmake/K719TestLimits.cmake)
#   -R REGEX    only the machine tests whose names match
#   --tree T    only this tree (asan or tsan; may be repeated; default both)
#   --no-load   no busy loops (to tell a fault from one that only load shows)
#
# The trees are configured as scripts/test.sh configures them when they do not exist yet, and
# only the tests' targets are built. In the ThreadSanitizer tree only the tests that are also
# labelled "threaded" run, as in scripts/test.sh. Logs of failed runs stay in build/stress/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=trees.sh
source "$root/scripts/trees.sh"

runs=20
jobs=$(nproc)
limit=""
scale=3
filter=""
trees=()
load=1
while (($#)); do
  case "$1" in
    -n) runs=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    -t) limit=$2; shift 2 ;;
    -R) filter=$2; shift 2 ;;
    --tree) trees+=("$2"); shift 2 ;;
    --no-load) load=0; shift ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "stress.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
((${#trees[@]})) || trees=(asan tsan)
[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ && ( -z $limit || $limit =~ ^[1-9][0-9]*$ ) ]] || {
  echo "stress.sh: -n, -j and -t take positive numbers" >&2
  exit 2
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The names of the tree's tests to stress, one a line.
selected() {
  local dir=$1 tree=$2
  local labels=(-L machine)
  [[ $tree == tsan ]] && labels+=(-L threaded)
  local args=(--test-dir "$dir" -N "${labels[@]}")
  [[ -n $filter ]] && args+=(-R "$filter")
  ctest "${args[@]}" | sed -n 's/^ *Test *#[0-9]*: *\([^ ]*\).*$/\1/p'
}

out="$root/build/stress"
rm -rf "$out"
mkdir -p "$out"

declare -A names
for tree in "${trees[@]}"; do
  [[ $tree == asan || $tree == tsan ]] || { echo "stress.sh: no tree '$tree' (asan or tsan)" >&2; exit 2; }
  dir="$root/build/$tree"
  [[ -f $dir/CMakeCache.txt ]] || configure_tree "$tree"
  mapfile -t list < <(selected "$dir" "$tree")
  if ((${#list[@]} == 0)); then
    echo "stress.sh: no machine test in $dir${filter:+ matching '$filter'}" >&2
    exit 2
  fi
  cmake --build "$dir" -j "$(nproc)" --target "${list[@]}"
  names[$tree]="${list[*]}"
done

# One busy loop per core, for the whole run; they end with this script.
busy=()
stop_load() {
  local pid
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy=()
}
trap stop_load EXIT
trap 'exit 130' INT TERM
if ((load)); then
  for ((i = 0; i < $(nproc); ++i)); do
    (while :; do :; done) &
    busy+=($!)
  done
fi

# One run of one test; its log is kept only when it fails.
run_one() {
  local tree=$1 run=$2 name=$3
  local log="$out/$tree/$name.$run.log"
  if ctest --test-dir "$root/build/$tree" -R "^$name\$" --output-on-failure >"$log" 2>&1 &&
     grep -q '100% tests passed' "$log"; then
    rm -f "$log"
  else
    echo "FAIL $tree $name run $run (log: ${log#$root/})"
  fi
}
export -f run_one
export root out
# Read by ctest from the tree's test limits.
if [[ -n $limit ]]; then
  export K719_TEST_TIMEOUT=$limit
else
  export K719_TEST_TIME_SCALE=$scale
fi

echo "stress: ${runs} runs of each machine test, ${jobs} at a time, load: $( ((load)) && echo "$(nproc) busy loops" || echo none)"
start=$SECONDS
for tree in "${trees[@]}"; do
  mkdir -p "$out/$tree"
  read -r -a list <<<"${names[$tree]}"
  echo "stress: $tree: ${list[*]}"
  for ((run = 1; run <= runs; ++run)); do
    for name in "${list[@]}"; do echo "$tree $run $name"; done
  done | xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _
done
stop_load

failed=0
echo
echo "stress: results after $((SECONDS - start)) s"
for tree in "${trees[@]}"; do
  read -r -a list <<<"${names[$tree]}"
  for name in "${list[@]}"; do
    shopt -s nullglob
    logs=("$out/$tree/$name".*.log)
    shopt -u nullglob
    printf '  %-5s %-32s passed %d of %d\n' "$tree" "$name" $((runs - ${#logs[@]})) "$runs"
    failed=$((failed + ${#logs[@]}))
  done
done
if ((failed)); then
  echo
  for log in "$out"/*/*.log; do
    echo "==== ${log#$root/} (last 200 lines)"
    tail -n 200 "$log"
  done
  echo "stress: $failed failed runs"
  exit 1
fi
echo "stress: every run passed"
