#!/usr/bin/env bash
# Records the regression drive logs again with the course simulator, after a
# change of the vision or driving code that is meant to change decisions:
#   bash tests/replay/logs/record.sh        (builds trackpilot_sim in build/host-release)
# Clean camera pictures (--camera-noise 0) keep each log to a few kilobytes a
# frame. A scenario that ends before its goal still makes a good log.
set -euo pipefail
cd "$(dirname "$0")/../../.."
build=${TP_HOST_RELEASE_BUILD:-build/host-release}
[ -f "$build/CMakeCache.txt" ] || cmake --preset host-release >/dev/null
cmake --build "$build" --target trackpilot_sim >/dev/null
for scenario in emergency tunnel horizontal-parking; do
  "$build/simulator/trackpilot_sim" run "simulator/courses/scenarios/$scenario.json" --camera-noise 0 \
    --drive-log "tests/replay/logs/$scenario.tplog" || true
done
