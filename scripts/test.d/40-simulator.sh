#!/usr/bin/env bash
# Course simulator stage (host-release build, simulated time): the lane-keeping
# and emergency-stop scenarios must complete; every scenario then runs and its
# table is printed, whatever its outcome (reports in build/sim-reports/).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target trackpilot_sim
sim=build/host-release/simulator/trackpilot_sim
scenarios=simulator/courses/scenarios
reports=build/sim-reports
mkdir -p "$reports"

echo "-- required scenarios"
"$sim" all "$scenarios/lane-keeping.json" "$scenarios/emergency.json" --reports "$reports"
echo "-- every scenario"
"$sim" all "$scenarios"/*.json --reports "$reports" || true
