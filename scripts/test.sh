#!/usr/bin/env bash
# Runs every test: the host build under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the armhf build with its tests under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

run_preset() {
  local preset=$1
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

run_preset host-debug
run_preset armhf
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh) =="
  bash "$extra"
done
