#!/usr/bin/env bash
# Course simulator stage (host-release build, simulated time).
# 1. A small sweep: lane keeping, the emergency stop, the tunnel and both
#    parkings must succeed at the calibrated point for two seeds (judged by
#    where the car ends up); the speed scale and lock angle moved by +-20 %
#    are run and shown, not required.
# 2. Every scenario, printing the table (result, wall time, real-time factor),
#    whatever its outcome; reports in build/sim-reports/.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset host-release >/dev/null
cmake --build --preset host-release --target trackpilot_sim
sim=build/host-release/simulator/trackpilot_sim
scenarios=simulator/courses/scenarios
reports=build/sim-reports
mkdir -p "$reports"

required=(lane-keeping emergency tunnel horizontal-parking vertical-parking)
echo "-- sweep; required at the calibrated point: ${required[*]}"
"$sim" sweep $(printf "$scenarios/%s.json " "${required[@]}") --seeds 2 --axes "speed scale,lock angle" --factors 0.8,1.2 \
  --require "$(IFS=,; echo "${required[*]}")" --html "$reports/sweep.html"
echo "-- every scenario"
"$sim" all "$scenarios"/*.json --reports "$reports" || true
