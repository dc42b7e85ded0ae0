#!/usr/bin/env bash
# Builds with warnings as errors under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test; builds the deliverables for 32-bit programs and runs them against the 64-bit
# machine host; then builds under ThreadSanitizer and runs the threaded tests again; then runs
# the tests that boot a simulated machine three times more in both trees while every core is
# kept busy (the short form of scripts/stress.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DK719_SANITIZE=address -DK719_WERROR=ON
cmake --build "$root/build/asan" -j "$jobs"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

# Only the client deliverables are built for 32-bit programs: the API library, the SDO library
# and the updater, with the programs that exercise them.
cmake -S "$root" -B "$root/build/m32" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DK719_WERROR=ON \
  -DK719_CLIENT_ONLY=ON -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
  -DK719_MACHINE_PROGRAM="$root/build/asan/platform/machine/k719-machine"
cmake --build "$root/build/m32" -j "$jobs"
ctest --test-dir "$root/build/m32" --output-on-failure -j "$jobs"

cmake -S "$root" -B "$root/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DK719_SANITIZE=thread -DK719_WERROR=ON
cmake --build "$root/build/tsan" -j "$jobs"
ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L threaded

"$root/scripts/stress.sh" -n 3
