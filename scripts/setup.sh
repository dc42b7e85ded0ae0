#!/usr/bin/env bash
# Installs what the project needs, builds it in build/release and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/release"
if [[ -x "$root/scripts/main-job.sh" ]]; then
  "$root/scripts/main-job.sh" "$root/build/release"
fi
