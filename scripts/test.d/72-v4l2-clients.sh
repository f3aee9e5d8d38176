#!/usr/bin/env bash
# Debian's V4L2 clients against the emulated camera (/dev/video1) and VPE
# (/dev/video0), as a new user would try them: v4l2-compliance on both nodes
# with and without streaming (-s), v4l2-ctl capturing frames from the camera
# and streaming frames through the VPE. On the host build, and on the armhf
# build under qemu-user with Debian's armhf v4l-utils unpacked into the build
# folder (the two architectures' packages cannot be installed side by side).
# Warnings v4l2-compliance may print are explained in emulator/README.md.
# Prints each client's figures; any failure fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/board-clients.sh
source scripts/lib/board-clients.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
mismatch() {
  echo "MISMATCH: $*" >&2
  failures=$((failures + 1))
}

# compliance TARGET NODE [-s]: v4l2-compliance's totals; no failure allowed.
compliance() {
  local target=$1 node=$2 out total
  shift 2
  out=$(client "$target" v4l2-compliance -d "$node" "$@" 2>&1) || true
  total=$(grep -E '^Total for .*: [0-9]+, Succeeded: [0-9]+, Failed: [0-9]+, Warnings: [0-9]+' <<<"$out" || true)
  echo "v4l2-compliance -d $node $*: ${total:-no totals}"
  if [[ -z $total ]] || ! grep -q 'Failed: 0,' <<<"$total"; then
    mismatch "v4l2-compliance -d $node $* on $target:"
    grep -E 'fail:|FAIL' <<<"$out" | sed 's/^/    /' >&2 || sed 's/^/    /' <<<"$out" | tail -20 >&2
  fi
  grep -E 'warn:' <<<"$out" | sort | uniq -c | sed 's/^/    /' || true
}

# stream TARGET WHAT FRAMES FRAME_BYTES ARGS...: a v4l2-ctl stream of FRAMES
# frames into a file, which must hold them all, whole.
stream() {
  local target=$1 what=$2 frames=$3 bytes=$4 out size fps
  shift 4
  rm -f "$work/frames"
  out=$(client "$target" v4l2-ctl "$@" --stream-count="$frames" --stream-to="$work/frames" 2>&1) ||
    mismatch "$what on $target: v4l2-ctl failed: $(tail -n 3 <<<"$out")"
  size=$(stat -c %s "$work/frames" 2>/dev/null || echo 0)
  fps=$(grep -Eo '[0-9.]+ fps' <<<"$out" | tail -n 1 || true)
  echo "$what: $((size / bytes)) frames of $bytes bytes${fps:+, $fps}"
  ((size == frames * bytes)) || mismatch "$what on $target: $size bytes, expected $((frames * bytes))"
}

check() {
  local target=$1
  echo "-- $target"
  for node in /dev/video1 /dev/video0; do
    compliance "$target" "$node"
    # The streaming checks wait in a second thread, and qemu-user here cannot
    # start one (any armhf program that does dies with SIGSEGV): on armhf the
    # streams are checked by v4l2-ctl below.
    [[ $target == armhf ]] || compliance "$target" "$node" -s
  done
  # The camera's power-on format: 640 x 360 YUYV.
  stream "$target" "camera capture (v4l2-ctl --stream-mmap)" 30 $((640 * 360 * 2)) \
    -d /dev/video1 --stream-mmap
  # The VPE's power-on formats: 720 x 480 YUYV in, BGR3 out.
  stream "$target" "VPE m2m (v4l2-ctl --stream-mmap --stream-out-mmap)" 30 $((720 * 480 * 3)) \
    -d /dev/video0 --stream-mmap --stream-out-mmap
}

check host
clients=$armhf/v4l2-clients
unpack_armhf_clients "$clients" v4l-utils libv4l-0 libv4lconvert0 libjpeg62-turbo
check armhf

if ((failures > 0)); then
  echo "V4L2 clients: $failures mismatches" >&2
  exit 1
fi
echo "V4L2 clients: both nodes pass v4l2-compliance and stream"
