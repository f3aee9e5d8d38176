#!/usr/bin/env bash
# Runs every test: the host build under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the armhf build with its tests under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

passed=0

# ctest's JUnit report gives the counts; its text output is for people.
junit_count() {
  local file=$1 attr=$2
  sed -n "s/^[[:space:]]*$attr=\"\([0-9]*\)\".*/\1/p" "$file" | head -n 1
}

run_preset() {
  local preset=$1
  echo "== $preset =="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" --output-junit junit.xml
  local report="build/$preset/junit.xml" total skipped disabled
  total=$(junit_count "$report" tests)
  skipped=$(junit_count "$report" skipped)
  disabled=$(junit_count "$report" disabled)
  passed=$((passed + total - ${skipped:-0} - ${disabled:-0}))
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
