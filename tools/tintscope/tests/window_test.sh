#!/usr/bin/env bash
# tintscope in a real window: a private X server (Xvfb), the loop fed from a
# still picture, mouse and keys sent with xdotool.
# Usage: window_test.sh <tintscope_still> <tintscope>
set -uo pipefail
still=$1
real=$2
work=$(mktemp -d)
xvfb_pid=""
still_pid=""
cleanup() {
    [ -n "$still_pid" ] && kill "$still_pid" 2>/dev/null
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
# Qt, fontconfig and libusb (OpenCV probing for cameras) leave memory behind at exit.
export ASAN_OPTIONS=detect_leaks=0

# Waits until the program's standard output is exactly the expected text.
expect_output() {
    printf "$1" >"$work/expected"
    for _ in $(seq 100); do
        cmp -s "$work/expected" "$work/still.out" && return 0
        sleep 0.1
    done
    diff <(cat -A "$work/expected") <(cat -A "$work/still.out") >&2
    fail "$2"
}

# Waits for the program to end and returns its exit status.
wait_exit() {
    for _ in $(seq 200); do
        kill -0 "$still_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$still_pid" 2>/dev/null && fail "$1"
    wait "$still_pid"
    local rc=$?
    still_pid=""
    return $rc
}

# Without a camera the real program ends at once, with status 0, opening no window.
if compgen -G "/dev/video*" >/dev/null; then
    echo "skipped the camera-less run: this machine has a camera"
else
    timeout 30 env -u DISPLAY "$real" >"$work/real.out" 2>/dev/null
    rc=$?
    [ $rc -eq 0 ] || fail "tintscope without a camera ended with status $rc"
    [ -s "$work/real.out" ] && fail "tintscope without a camera printed: $(cat "$work/real.out")"
fi

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"

"$still" >"$work/still.out" 2>"$work/still.err" &
still_pid=$!
wid=$(timeout 30 xdotool search --sync --name '^tintscope$' | head -1)
[ -n "$wid" ] || fail "no window named tintscope appeared: $(cat "$work/still.err")"

xdotool mousemove --window "$wid" 12 34 click 1
expect_output '(12, 34): BGR : 10\t\t200\t\t255\n\n' "a left click must print the pixel's blue, green and red"

# Right and middle clicks, moves and the left button's release print nothing,
# and a key other than Escape keeps the loop running: the left click after
# them, handled only by a running loop, must be the next line out.
xdotool mousemove --window "$wid" 50 60 click 3
xdotool mousemove --window "$wid" 60 70 click 2
xdotool mousemove --window "$wid" 70 80 mousedown 1
xdotool mousemove --window "$wid" 90 95 mouseup 1
xdotool mousemove --window "$wid" 200 100 key a
xdotool mousemove --window "$wid" 100 50 click 1
expect_output '(12, 34): BGR : 10\t\t200\t\t255\n\n(70, 80): BGR : 70\t\t80\t\t100\n\n(100, 50): BGR : 100\t\t50\t\t100\n\n' \
    "only a press of the left button prints, and a key other than Escape must not end the program"

xdotool mousemove --window "$wid" 150 90 key Escape
wait_exit "Escape did not end tintscope"
rc=$?
[ $rc -eq 0 ] || fail "tintscope ended with status $rc after Escape"
echo "tintscope window test passed"
