#!/usr/bin/env bash
# Fuzzes each libFuzzer target (the road scene analysis, the drive-log reader)
# under AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time,
# starting from a copy of its checked-in seed corpus in fuzz/<target>/corpus.
# Any crash, sanitizer report or timeout fails the stage; the input that caused
# it is kept under build/fuzz/<target>-artifacts.
#   bash scripts/test.d/30-fuzz.sh [TARGET...]      (default: every target)
#   FUZZ_SECONDS=600 bash scripts/test.d/30-fuzz.sh cv   (a longer run)
set -euo pipefail
cd "$(dirname "$0")/../.."

# target, seconds in CI, longest input in bytes
declare -A seconds=([cv]=60 [drive_log]=30)
declare -A max_len=([cv]=4096 [drive_log]=8192)

targets=("$@")
((${#targets[@]})) || targets=(cv drive_log)
for target in "${targets[@]}"; do
  [[ -n ${seconds[$target]:-} ]] || { echo "30-fuzz: no fuzz target '$target'" >&2; exit 2; }
done

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  echo "-- fuzzing $target"
  mkdir -p "$work/$target" "build/fuzz/$target-artifacts"
  cp "fuzz/$target/corpus/"* "$work/$target/"
  "build/fuzz/fuzz/$target/${target}_fuzz" "$work/$target" \
    -max_total_time="${FUZZ_SECONDS:-${seconds[$target]}}" -max_len="${max_len[$target]}" \
    -timeout=10 -rss_limit_mb=2048 -artifact_prefix="build/fuzz/$target-artifacts/" -print_final_stats=1
done
