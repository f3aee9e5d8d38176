#!/usr/bin/env bash
# Runs every test: the host build under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the armhf build with its tests under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

passed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT

run_preset() {
  local preset=$1
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" | tee "$log"
  local count
  count=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log")
  passed=$((passed + ${count:-0}))
}

run_preset host-debug
run_preset armhf
for extra in scripts/test.d/*.sh; do
  [ -e "$extra" ] || continue
  echo "== $(basename "$extra" .sh) =="
  bash "$extra"
  passed=$((passed + 1))
done

# Any failure above has ended the run already.
echo "tests: $passed passed, 0 failed"
