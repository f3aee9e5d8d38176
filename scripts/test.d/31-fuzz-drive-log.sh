#!/usr/bin/env bash
# Fuzzes the drive-log reader under AddressSanitizer and
# UndefinedBehaviorSanitizer for a bounded time, from a copy of the seed
# corpus. Any crash, sanitizer report or timeout fails the stage; the input
# that caused it is kept under build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target drive_log_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp fuzz/drive_log/corpus/* "$work/"
mkdir -p build/fuzz/drive-log-artifacts
build/fuzz/fuzz/drive_log/drive_log_fuzz "$work" \
  -max_total_time="${DRIVE_LOG_FUZZ_SECONDS:-30}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=build/fuzz/drive-log-artifacts/ -print_final_stats=1
