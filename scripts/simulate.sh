#!/usr/bin/env bash
# Runs the course simulator (host-release build): the project's own per-frame
# step drives a simulated car around a simulated course, in simulated time.
#
#   scripts/simulate.sh                  the default course from the start (full-course scenario)
#   scripts/simulate.sh lane-keeping     one scenario, by name or by path to its file
#   scripts/simulate.sh all              every scenario, in parallel; prints the table
#   scripts/simulate.sh sweep [ARGS]     every scenario over seeds, lighting and the car's
#                                        calibration (+-20 %); success-rate table and
#                                        build/sim-reports/sweep.html (ARGS: see trackpilot_sim)
#
# Each run writes a self-contained HTML report into build/sim-reports/ (set
# SIM_REPORTS to change it) and prints a one-line summary. Scenarios live in
# simulator/courses/scenarios/ (format: simulator/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
reports=${SIM_REPORTS:-build/sim-reports}
scenarios=simulator/courses/scenarios

cmake --preset host-release >/dev/null
cmake --build --preset host-release --target trackpilot_sim >/dev/null
sim=build/host-release/simulator/trackpilot_sim
mkdir -p "$reports"

what=${1:-full-course}
if [[ $what == all ]]; then
  exec "$sim" all "$scenarios"/*.json --reports "$reports"
fi
if [[ $what == sweep ]]; then
  shift
  exec "$sim" sweep "$scenarios"/*.json --html "$reports/sweep.html" "$@"
fi
file=$what
[[ -f $file ]] || file=$scenarios/$what.json
[[ -f $file ]] || { echo "simulate.sh: no scenario $what (see $scenarios/)" >&2; exit 2; }
name=$(basename "$file" .json)
status=0
"$sim" run "$file" --report "$reports/$name.html" --trace "$reports/$name.trace.txt" \
  --frames "$reports/$name.frames.csv" || status=$?
echo "report: $reports/$name.html"
exit $status
