#!/usr/bin/env bash
# Installs what the project needs, builds it in build/release and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=trees.sh
source "$root/scripts/trees.sh"
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release "${k719_cache_args[@]}"
cmake --build "$root/build/release"
# The 32-bit updater of the main job, with the API library it links; they reach the machine host
# of the 64-bit build.
cmake -S "$root" -B "$root/build/release32" -G Ninja -DCMAKE_BUILD_TYPE=Release -DK719_CLIENT_ONLY=ON \
  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DK719_MACHINE_PROGRAM="$root/build/release/platform/machine/k719-machine" \
  "${k719_cache_args[@]}"
cmake --build "$root/build/release32"
if [[ -x "$root/scripts/main-job.sh" ]]; then
  "$root/scripts/main-job.sh" "$root/build/release" "$root/build/release32"
fi
