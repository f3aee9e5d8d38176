#!/usr/bin/env bash
# tintscope in a real window: a private X server (Xvfb), the loop fed from a
# still picture, mouse and keys sent with xdotool. Every step waits for what it
# needs (the window mapped, a line printed, the program ended), never for a
# fixed time, so a slow or loaded machine only makes it slower.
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
unset QT_QPA_PLATFORM
# How long any one wait may take before the test gives up.
patience=90

# Polls the command given until it succeeds; false once the patience is spent.
wait_for() {
    local deadline=$((SECONDS + patience))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.05
    done
}

# What the program printed after the first $base bytes.
base=0
printed_since_base() { tail -c +$((base + 1)) "$work/still.out"; }
printed_is() { cmp -s "$work/expected" <(printed_since_base); }
printed_ends_with() { [[ "$(printed_since_base)" == *"$1" ]]; }
expect_output() {
    printf "$1" >"$work/expected"
    wait_for printed_is && return 0
    diff <(cat -A "$work/expected") <(printed_since_base | cat -A) >&2
    fail "$2"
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

# With a camera but no display: one line on standard error and status 1, not
# an abort inside the GUI library.
timeout 30 env -u DISPLAY "$still" >"$work/nodisplay.out" 2>"$work/nodisplay.err"
rc=$?
[ $rc -eq 1 ] || fail "tintscope without a display ended with status $rc: $(cat "$work/nodisplay.err")"
[ "$(cat "$work/nodisplay.err")" = "tintscope: cannot show the camera picture: no display (DISPLAY is not set)" ] ||
    fail "tintscope without a display said: $(cat "$work/nodisplay.err")"
[ -s "$work/nodisplay.out" ] && fail "tintscope without a display printed: $(cat "$work/nodisplay.out")"

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
wait_for test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(head -1 "$work/display")"

"$still" >"$work/still.out" 2>"$work/still.err" &
still_pid=$!
wid=$(timeout $patience xdotool search --sync --onlyvisible --name '^tintscope$' | head -1)
[ -n "$wid" ] || fail "no window named tintscope was mapped: $(cat "$work/still.err")"

# A mapped window may not take clicks yet (the picture shown and the mouse
# callback registered): left clicks go in until one is printed. Those sent
# before may still be on their way, so one more click at another pixel
# follows, and once its line is the last one out everything before it has
# been handled: the lines that count start there.
probe='(12, 34): BGR : 10\t\t200\t\t255\n\n'
deadline=$((SECONDS + patience))
until [ -s "$work/still.out" ]; do
    ((SECONDS < deadline)) || fail "the window never took a left click: $(cat "$work/still.err")"
    xdotool mousemove --window "$wid" 12 34 click 1
    for _ in $(seq 20); do
        [ -s "$work/still.out" ] && break
        sleep 0.05
    done
done
xdotool mousemove --window "$wid" 5 6 click 1
wait_for printed_ends_with "$(printf '(5, 6): BGR : 5\t\t6\t\t100\n\n')" ||
    fail "the click after the first printed one was not handled"
# Every line up to there is one of those clicks, in order.
[ "$(grep -vc -e '^$' -e '^(12, 34): BGR : 10' "$work/still.out")" = 1 ] ||
    fail "clicks into the window printed something else: $(cat -A "$work/still.out")"
base=$(stat -c %s "$work/still.out")

xdotool mousemove --window "$wid" 12 34 click 1
expect_output "$probe" "a left click must print the pixel's blue, green and red"

# Right and middle clicks, moves and the left button's release print nothing,
# and a key other than Escape keeps the loop running: the left click after
# them, handled only by a running loop, must be the next line out.
xdotool mousemove --window "$wid" 50 60 click 3
xdotool mousemove --window "$wid" 60 70 click 2
xdotool mousemove --window "$wid" 70 80 mousedown 1
xdotool mousemove --window "$wid" 90 95 mouseup 1
xdotool mousemove --window "$wid" 200 100 key a
xdotool mousemove --window "$wid" 100 50 click 1
expect_output "$probe"'(70, 80): BGR : 70\t\t80\t\t100\n\n(100, 50): BGR : 100\t\t50\t\t100\n\n' \
    "only a press of the left button prints, and a key other than Escape must not end the program"

xdotool mousemove --window "$wid" 150 90 key Escape
still_running() { kill -0 "$still_pid" 2>/dev/null; }
ended() { ! still_running; }
wait_for ended || fail "Escape did not end tintscope"
wait "$still_pid"
rc=$?
still_pid=""
[ $rc -eq 0 ] || fail "tintscope ended with status $rc after Escape"
echo "tintscope window test passed"
