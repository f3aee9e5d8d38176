#!/usr/bin/env bash
# The main job: trackpilot built for the board and run under qemu-user on the
# emulated board, driving a short synthetic course (a straight lane, a bend
# each way, a red sign, a white line). Leaves runs/<time>/ with the screens the
# display showed, the controller's command log and the trace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

# shellcheck source=lib/board-build.sh
source scripts/lib/board-build.sh
build_for_board trackpilot board_emulator_preload synthdrive
qemu=(qemu-arm -L /usr/arm-linux-gnueabihf)

run=$root/runs/$(date +%Y%m%d-%H%M%S)
mkdir -p "$run/screens" "$run/camera"

echo "== writing the synthetic drive ==" >&2
"${qemu[@]}" "$build/tools/synthdrive/synthdrive" "$run/camera" >&2
frames=$(find "$run/camera" -name 'frame_*.png' | wc -l)

echo "== driving it on the emulated board ==" >&2
# The emulated camera plays the drive frame by frame; the virtual clock runs
# at the camera's 30 frames per second however fast qemu is. The emulator's
# settings travel in qemu's environment, which the program inherits (qemu's -E
# splits its value at commas); only the preload must be named with -E.
status=0
(cd "$run" && env \
    BOARD_VIRTUAL_CLOCK=1 \
    BOARD_CAMERA_FRAMES="$run/camera" \
    BOARD_SCREEN_DUMP_DIR="$run/screens" \
    BOARD_LOG="$run/board.log" \
    BOARD_DISTANCE=300,400,400,200,200,400 \
    "${qemu[@]}" -E "LD_PRELOAD=$build/emulator/libboard_emulator_preload.so" \
    "$build/project/trackpilot" -s 5:800x480 --full-screen --show-masks --frames "$frames" >trace.txt 2>&1) || status=$?

# The controller's side of the serial line: every command frame it received.
awk -f scripts/commands_csv.awk "$run/board.log" >"$run/commands.csv"

echo
echo "trackpilot drove $frames frames and ended with status $status."
echo "Run folder: $run"
echo "  screens/      $(find "$run/screens" -name '*.png' | wc -l) pictures of the screen, one each time it changed (PNG)"
echo "  commands.csv  $(($(wc -l <"$run/commands.csv") - 1)) commands the controller received (time s, command, value)"
echo "  trace.txt     the program's trace (standard output and error)"
echo "  camera/       the frames the emulated camera played"
awk -F, 'NR > 1 && $2 == "DesireSpeed" { n[$3]++ } END { printf "  speeds sent:"; for (v in n) printf " %s x%d", v, n[v]; print "" }' \
    "$run/commands.csv"
exit "$status"
