#!/usr/bin/env bash
# Fuzzes the road scene analysis (Navigator::getInfo and drawPath) under
# AddressSanitizer and UndefinedBehaviorSanitizer for a bounded time, starting
# from a copy of the checked-in seed corpus. Any crash, sanitizer report or
# timeout fails the stage; the input that caused it is kept under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target cv_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/cv/corpus/* "$work/"
mkdir -p build/fuzz/cv-artifacts
build/fuzz/fuzz/cv/cv_fuzz "$work" \
  -max_total_time="${CV_FUZZ_SECONDS:-60}" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build/fuzz/cv-artifacts/ -print_final_stats=1
