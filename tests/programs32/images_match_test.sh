#!/usr/bin/env bash
# The updater's images that two trees made (one for 32-bit programs, one for the build machine)
# are the same bytes.
# Usage: images_match_test.sh <tree> <other tree>
set -uo pipefail
passed=0 failures=0
for index in 0 1 2; do
  image=wdf/fw/qelacc/belnor/images/belnor_image_$index.bin
  if cmp "$1/$image" "$2/$image"; then
    echo "ok: image $index ($(stat -c %s "$1/$image") bytes) is the same in both trees"
    passed=$((passed + 1))
  else
    echo "FAILED: image $index differs between $1 and $2"
    failures=$((failures + 1))
  fi
done
echo "$passed passed, $failures failed"
((failures == 0))
