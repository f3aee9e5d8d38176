#!/usr/bin/env bash
# The car's package, checked on the desktop: built by scripts/package.sh,
# lintian-clean, every linked library in its dependencies, its unit verified
# by systemd, its installation scripts run as dpkg would; then unpacked into a
# scratch armhf root whose service launcher runs the installed trackpilot
# under qemu-user on the emulated board with the installed options file: it
# drives, SIGTERM stops the car, the run folder is written and old runs are
# pruned. Last, the service's stop step and the launcher's options and limits.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
armhf=$root/${TRACKPILOT_BUILD:-build/armhf} # as scripts/package.sh has it

deb=$(bash scripts/package.sh | tail -n 1)
cmake --build "$armhf" --target board_emulator_preload synthdrive >/dev/null

work=$(mktemp -d)
pid=""
cleanup() {
    if [[ -n $pid ]]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "60-package: FAILED: $*" >&2
    exit 1
}

# --- the package as a file --------------------------------------------------------

echo "-- lintian"
# Errors and warnings fail; the one warning the package overrides (no manual
# page: the README is installed as its documentation) is explained in
# packaging/lintian-overrides. Lintian's notice about running as root is dropped.
lintian --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2)

echo "-- dependencies"
# Every library trackpilot needs comes from a package the .deb depends on.
depends=", $(dpkg-deb -f "$deb" Depends),"
dpkg -x "$deb" "$work/root"
while read -r library; do
    owner=$({ dpkg -S "/lib/arm-linux-gnueabihf/$library" || dpkg -S "/usr/lib/arm-linux-gnueabihf/$library"; } 2>/dev/null |
        head -n 1 | cut -d: -f1)
    [[ -n $owner && ($depends == *", $owner "* || $depends == *", $owner,"*) ]] ||
        fail "trackpilot needs $library (package ${owner:-unknown}), missing from Depends:$depends"
done < <(readelf -d "$work/root/usr/bin/trackpilot" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

echo "-- systemd-analyze verify"
# Verify needs the units the service's own refer to (sysinit.target ...) and
# the launcher at its installed path; without a running systemd it works on a
# root: this machine's units with the package unpacked over them. It reports
# unknown keys and bad values as warnings with status 0, so any output fails.
mkdir -p "$work/verify/lib/systemd"
cp -a /lib/systemd/system "$work/verify/lib/systemd/"
dpkg -x "$deb" "$work/verify"
report=$(systemd-analyze verify --root="$work/verify" trackpilot.service 2>&1) || fail "verify: $report"
[[ -z $report ]] || fail "verify: $report"
# The sandbox must not wear off unnoticed (exposure 1.2 of 10 when written).
systemd-analyze security --offline=yes --root="$work/verify" --threshold=20 trackpilot.service >/dev/null ||
    fail "trackpilot.service: exposure above 2.0 (systemd-analyze security --offline=yes)"

echo "-- installation scripts"
# Run as dpkg would, in a private mount namespace: /etc and the unit folder are
# copies, /var/lib and /run empty file systems, so that nothing of this
# machine changes (no user, no enabled unit, no systemd reached).
if ! unshare -m true 2>/dev/null; then
    echo "60-package: SKIPPED the installation scripts: a private mount namespace needs root"
else
    ns=$work/ns
    mkdir -p "$ns"
    cp -a /etc "$ns/etc"
    cp -a /lib/systemd/system "$ns/units"
    cp "$work/root/lib/systemd/system/trackpilot.service" "$ns/units/"
    dpkg-deb -e "$deb" "$ns/control"
    unshare -m bash -s "$ns" <<'EOF' || fail "installation scripts (above)"
set -euo pipefail
ns=$1
mount --bind "$ns/etc" /etc
mount --bind "$ns/units" /lib/systemd/system
mount -t tmpfs none /var/lib
mount -t tmpfs none /run
mkdir -p /var/lib/systemd
export DPKG_MAINTSCRIPT_PACKAGE=trackpilot DPKG_MAINTSCRIPT_ARCH=armhf
step() {
    DPKG_MAINTSCRIPT_NAME=$1 "$ns/control/$1" "${@:2}" || { echo "$* failed" >&2; exit 1; }
}
check() {
    local what=$1
    shift
    "$@" || { echo "after installation: $what" >&2; exit 1; }
}
wants=/etc/systemd/system/multi-user.target.wants/trackpilot.service
groups_of() { id -nG trackpilot | tr ' ' '\n' | sort | tr '\n' ' '; }

step postinst configure
check "no system user" getent passwd trackpilot
# render only where the machine has it.
expected=$( (echo dialout i2c trackpilot video; getent group render | cut -d: -f1 || true) | tr ' ' '\n' | sort | tr '\n' ' ')
check "trackpilot in groups '$(groups_of)', not '$expected'" test "$(groups_of)" = "$expected"
check "home $(getent passwd trackpilot | cut -d: -f6)" test "$(getent passwd trackpilot | cut -d: -f6)" = /var/lib/trackpilot
check "not enabled at boot" test "$(readlink "$wants")" = /lib/systemd/system/trackpilot.service
step postinst configure 0.1.0
check "a second user" test "$(getent passwd | grep -c '^trackpilot:')" = 1

step prerm remove
step postrm remove
check "not masked after removal" test "$(readlink /etc/systemd/system/trackpilot.service)" = /dev/null
mkdir -p /var/lib/trackpilot/runs/0001-20261213-081500
step postrm purge
check "masked after purge" test ! -e /etc/systemd/system/trackpilot.service
check "enabled after purge" test ! -e "$wants"
check "run data left after purge" test ! -e /var/lib/trackpilot
EOF
fi

# --- the service on the emulated board ----------------------------------------------

options=$work/root/etc/default/trackpilot
launcher=$work/root/usr/lib/trackpilot/trackpilot-service
mkdir -p "$work/camera"
qemu-arm -L /usr/arm-linux-gnueabihf "$armhf/tools/synthdrive/synthdrive" "$work/camera" >/dev/null

# The installed program under qemu-user with the emulator preloaded (qemu's -E,
# so that qemu itself does not load it); exec keeps the launcher's process,
# which is what systemd would signal.
cat >"$work/trackpilot" <<EOF
#!/bin/bash
exec qemu-arm -L /usr/arm-linux-gnueabihf -E LD_PRELOAD=$armhf/emulator/libboard_emulator_preload.so \\
    $work/root/usr/bin/trackpilot "\$@"
EOF
chmod +x "$work/trackpilot"

# Polls a condition until it holds or the time-out passes: qemu on a loaded
# machine may be slow, never early.
wait_for() {
    local seconds=$1 deadline
    shift
    deadline=$((SECONDS + seconds))
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}

# Old runs: names <sequence>-<date>-<time>, given by sequence; each holds a
# file of the given size in KB. The dates run backwards (a board without a
# clock) and the sequence passes 9999, so that only the sequence orders them.
make_old_runs() {
    local data=$1 first=$2 size
    shift 2
    local seq=$first
    for size in "$@"; do
        local dir
        dir=$data/runs/$(printf '%04d-%s' "$seq" "$(date -u -d "@$((1800000000 - seq * 86400))" +%Y%m%d-%H%M%S)")
        mkdir -p "$dir"
        head -c "$((size * 1024))" /dev/zero >"$dir/drive.tplog"
        seq=$((seq + 1))
    done
}

# The sequences of the runs in a data folder, in order.
run_sequences() {
    find "$1/runs" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sed -n 's/^\([0-9]*\)-.*/\1/p' | sort -n | awk '{ printf "%d ", $1 }'
}

speed_sent() { grep -q 'cmd=0x91 value=[1-9]' "$work/board.log" 2>/dev/null; }
ended() { ! kill -0 "$pid" 2>/dev/null; }

echo "-- the installed service drives, stops on SIGTERM and prunes old runs"
keep=$(sed -n 's/^TRACKPILOT_KEEP_RUNS=\([0-9]*\).*/\1/p' "$options")
((keep > 1)) || fail "the installed options file keeps $keep runs; this check needs more than one"
data=$work/drive
first=9990
old_sizes=()
for ((i = 0; i < keep + 3; i++)); do old_sizes+=(1); done
make_old_runs "$data" "$first" "${old_sizes[@]}"
mkdir -p "$data/runs/notes"
# A hand in front of the car from the start: the start signal comes at once.
env BOARD_VIRTUAL_CLOCK=1 BOARD_CAMERA_FRAMES="$work/camera" BOARD_LOG="$work/board.log" \
    BOARD_DISTANCE=4001,400,400,200,200,400 STATE_DIRECTORY="$data" TRACKPILOT_PROGRAM="$work/trackpilot" \
    "$launcher" "$options" 2>"$work/service.err" &
pid=$!
wait_for 600 speed_sent || fail "the car never drove: $(cat "$work/service.err")"
kill -TERM "$pid"
wait_for 120 ended || fail "trackpilot did not end within 120 s of SIGTERM"
status=0
wait "$pid" || status=$?
pid=""
((status == 0)) || fail "trackpilot ended with status $status after SIGTERM: $(cat "$work/service.err")"
last_speed=$(awk -f scripts/commands_csv.awk "$work/board.log" | awk -F, '$2 == "DesireSpeed" { v = $3 } END { print v }')
[[ $last_speed == 0 ]] || fail "the last speed the controller received is '$last_speed', not 0"

newest=$((first + keep + 3))
expected=$(seq $((newest - keep + 1)) "$newest" | tr '\n' ' ')
[[ $(run_sequences "$data") == "$expected" ]] ||
    fail "runs kept: $(run_sequences "$data"), expected $expected"
[[ -d $data/runs/notes ]] || fail "a folder that is not a run was removed"
run=$(find "$data/runs" -maxdepth 1 -name "$newest-*")
grep -q -- '--wait-start' "$run/command.txt" || fail "the installed options do not wait for the start signal"
grep -q -- '--- Drive state' "$run/trace.txt" || fail "no drive trace in $run/trace.txt"
[[ -s $run/drive.tplog && -e $run/log ]] || fail "no drive log or program log in $run"

echo "-- after any end the service stops the car"
# The unit's stop step, on a pseudo-terminal standing in for the serial line:
# the line set as trackpilot sets it, then one speed-0 frame, byte for byte.
script -q -E never -O "$work/line.out" \
    -c "bash '$work/root/usr/lib/trackpilot/trackpilot-stop-car' \"\$(tty)\" && stty -a" </dev/null >/dev/null
frame=$(sed -n 2p "$work/line.out" | head -c 6 | od -An -tx1 | tr -s ' ')
[[ $frame == " 91 04 01 00 00 96" ]] || fail "the stop frame was '$frame', not speed 0 (91 04 01 00 00 96)"
grep -qa 'speed 19200 baud' "$work/line.out" || fail "the line is not at 19200 baud: $(cat -v "$work/line.out")"
for setting in cs8 -parenb -cstopb -opost -icanon -echo; do
    grep -qaE -- "(^| )$setting( |;|\$)" "$work/line.out" || fail "the line is not set '$setting': $(cat -v "$work/line.out")"
done

echo "-- options and pruning limits (launcher only)"
# name | options added to the installed file (;) | old runs (KB each, oldest
# first) | status | old runs kept (positions, 1 = oldest) | in command.txt | not in it
cases=(
    "size limit|TRACKPILOT_KEEP_RUNS=0;TRACKPILOT_KEEP_MB=1|400 400 400 400|0|3 4|--record|"
    "count limit|TRACKPILOT_KEEP_RUNS=3;TRACKPILOT_KEEP_MB=0|1 1 1 1|0|3 4||"
    "only the new run|TRACKPILOT_KEEP_RUNS=1|1 1|0|||"
    "no limits|TRACKPILOT_KEEP_RUNS=0;TRACKPILOT_KEEP_MB=0|1 1 1|0|1 2 3||"
    "a run too big takes the older ones with it|TRACKPILOT_KEEP_RUNS=0;TRACKPILOT_KEEP_MB=1|10 1000 100|0|3||"
    "display, no recording, no waiting|TRACKPILOT_DISPLAY=5:800x480;TRACKPILOT_RECORD=no;TRACKPILOT_WAIT_START=no|1|0|1|-s 5:800x480|--record --wait-start"
    "quotes and a comment|TRACKPILOT_DISPLAY=\"4:800x600\";TRACKPILOT_EXTRA_ARGS=--fps 30  # thirty|1|0|1|-s 4:800x600 --show-masks --full-screen --wait-start --fps 30 --record|thirty"
    "recording elsewhere|TRACKPILOT_RECORD_DIR=/media/usb;TRACKPILOT_EXTRA_ARGS=--fps 30|1|0|1|--record /media/usb/0002-|"
    "a relative recording folder|TRACKPILOT_RECORD_DIR=usb|1 1|78|1 2||"
    "not a count|TRACKPILOT_KEEP_RUNS=many|1 1|78|1 2||"
    "unknown option|TRACKPILOT_SPEED=fast|1 1|78|1 2||"
    "not yes or no|TRACKPILOT_RECORD=maybe|1 1|78|1 2||"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name added sizes want_status want_kept want_in want_out <<<"$entry"
    data=$work/case
    rm -rf "$data"
    read -r -a sizes <<<"$sizes"
    make_old_runs "$data" 1 "${sizes[@]}"
    cp "$options" "$work/options"
    IFS=';' read -r -a added <<<"$added"
    printf '%s\n' "${added[@]}" >>"$work/options"
    status=0
    STATE_DIRECTORY=$data TRACKPILOT_PROGRAM=/bin/true "$launcher" "$work/options" 2>"$work/case.err" || status=$?
    [[ $status == "$want_status" ]] || fail "$name: status $status, expected $want_status: $(cat "$work/case.err")"
    kept=$(run_sequences "$data")
    new=$((${#sizes[@]} + 1))
    expected="$want_kept"
    [[ $want_status == 0 ]] && expected="${want_kept:+$want_kept }$new"
    [[ $kept == "${expected:+$expected }" ]] || fail "$name: runs kept: '$kept', expected '$expected '"
    [[ $want_status == 0 ]] || continue
    command=$(cat "$data/runs/$(printf '%04d' "$new")"-*/command.txt)
    [[ -z $want_in || $command == *"$want_in"* ]] || fail "$name: '$want_in' not in: $command"
    for word in $want_out; do
        [[ $command != *" $word"* ]] || fail "$name: '$word' in: $command"
    done
done
echo "package: $deb"
