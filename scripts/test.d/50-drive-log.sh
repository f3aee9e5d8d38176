#!/usr/bin/env bash
# A drive recorded by trackpilot on the emulated board (armhf build, under
# qemu-user, virtual clock) replays on the host build with no difference.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
armhf=${TP_ARMHF_BUILD:-$root/build/armhf}
host=${TP_HOST_BUILD:-$root/build/host-debug}

cmake --build "$armhf" --target trackpilot board_emulator_preload >/dev/null
cmake --build "$host" --target replay synthdrive >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/camera"
"$host/tools/synthdrive/synthdrive" "$work/camera" >/dev/null
frames=$(find "$work/camera" -name 'frame_*.png' | wc -l)

# qemu's -E splits its value at commas: the board settings travel in the
# environment instead (qemu-user hands it to the program).
(cd "$work" && env BOARD_VIRTUAL_CLOCK=1 BOARD_CAMERA_FRAMES="$work/camera" \
    BOARD_DISTANCE=300,400,400,200,200,400 \
    qemu-arm -L /usr/arm-linux-gnueabihf -E "LD_PRELOAD=$armhf/emulator/libboard_emulator_preload.so" \
    "$armhf/project/trackpilot" -s 4:800x600 --frames "$frames" --record "$work/drive.tplog" \
    >"$work/trace.txt" 2>&1) || { tail -20 "$work/trace.txt"; exit 1; }

summary=$(cd "$work" && "$host/tools/replay/replay" "$work/drive.tplog")
echo "$summary"
grep -q ": $frames frames replayed, $frames compared, 0 differing\$" <<<"$summary"
