#!/usr/bin/env bash
# Builds the stand-ins with Clang, whose thread-safety analysis checks their locks; builds with
# warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer and runs every test; builds the deliverables for 32-bit programs and runs them against the 64-bit
# machine host (natively or under qemu-i386: scripts/run32.sh); then builds the threaded tests
# under ThreadSanitizer and runs them again; then runs the tests that boot a simulated machine
# three times more in both trees while every core is kept busy (the short form of
# scripts/stress.sh). At the end it prints how long each phase took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
# Most tests spend their time waiting on the simulated machine (wire time, flash, a host's answer)
# rather than computing: two runs a core keep the processors busy.
test_jobs=$((jobs * 2))
# shellcheck source=trees.sh
source "$root/scripts/trees.sh"

# Each phase's time, printed at the end, also when a phase fails.
phase_names=() phase_times=() phase_now="" phase_start=$SECONDS
phase() { # phase <name>: the phase before ends here
  if [[ -n $phase_now ]]; then
    phase_names+=("$phase_now")
    phase_times+=($((SECONDS - phase_start)))
  fi
  phase_now=$1 phase_start=$SECONDS
  [[ -n $1 ]] && echo "==== $1"
  return 0
}
report_times() {
  local status=$?
  local failed=$phase_now
  phase ""
  echo
  echo "Phase times:"
  local i
  for i in "${!phase_names[@]}"; do
    printf '  %-44s %3d:%02d%s\n' "${phase_names[$i]}" $((phase_times[i] / 60)) $((phase_times[i] % 60)) \
      "$([[ $status -ne 0 && ${phase_names[$i]} == "$failed" ]] && echo "  FAILED")"
  done
  printf '  %-44s %3d:%02d\n' "total" $((SECONDS / 60)) $((SECONDS % 60))
}
trap report_times EXIT

phase "packages"
"$root/scripts/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The stand-ins alone (target stand_ins, no driver), built with Clang: its thread-safety analysis
# fails the build where a field is touched without the lock that guards it (k719sim/mutex.h).
phase "Clang tree: the stand-ins' locks checked"
configure_tree clang
cmake --build "$root/build/clang" -j "$jobs" --target stand_ins

phase "ASan+UBSan tree: build"
configure_tree asan
cmake --build "$root/build/asan" -j "$jobs"
phase "ASan+UBSan tree: every test"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$test_jobs" --no-tests=error

# Only the client deliverables are built for 32-bit programs: the API library, the SDO library
# and the updater, with the programs that exercise them. They run natively where the kernel runs
# 32-bit programs, else under qemu-i386; where neither can, the phase fails here.
phase "32-bit tree: build"
configure_tree m32 "$root/build/asan"
cmake --build "$root/build/m32" -j "$jobs"
phase "32-bit tree: every test"
how=$("$root/scripts/run32.sh" --how)
echo "32-bit programs run $how"
ctest --test-dir "$root/build/m32" --output-on-failure -j "$test_jobs" --no-tests=error

# Only the tests that the ThreadSanitizer run executes (label "threaded") are built there.
phase "TSan tree: build of the threaded tests"
configure_tree tsan
cmake --build "$root/build/tsan" -j "$jobs" --target threaded_tests
phase "TSan tree: threaded tests"
ctest --test-dir "$root/build/tsan" --output-on-failure -j "$test_jobs" -L threaded --no-tests=error

phase "machine tests under load (stress.sh -n 3)"
"$root/scripts/stress.sh" -n 3 -j "$test_jobs"
phase ""
