#!/usr/bin/env bash
# Times the HSV conversion and the four colour masks against OpenCV's
# equivalent, single-threaded, and prints the ratio ours / OpenCV.
# Usage: scripts/bench-imaging.sh [Google Benchmark options]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench-imaging
cmake --preset host-release -B "$build" >/dev/null
cmake --build "$build" --target imaging_benchmark -j2
exec "$build/benchmarks/image_processing/imaging_benchmark" "$@"
