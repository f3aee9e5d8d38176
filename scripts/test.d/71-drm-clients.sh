#!/usr/bin/env bash
# libdrm's own clients against the emulated omapdrm, as a new user would run
# them: drmdevice finds the card by its sysfs identity and the /dev/dri listing
# (libdrm's drmGetDevices2 and drmGetDevice2), modetest lists the device with the planes' properties, sets a mode,
# shows an overlay plane and page-flips at the mode's refresh; proptest lists
# and sets properties.
# On the host build, and on the armhf build under qemu-user with Debian's armhf
# modetest and proptest unpacked into the build folder (the two architectures'
# packages cannot be installed side by side).
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/board-clients.sh
source scripts/lib/board-clients.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A stdin that never delivers anything and never ends: modetest stops at the
# first byte or end of file on its standard input.
mkfifo "$work/stdin"

fail() {
  echo "drm-clients: $*" >&2
  exit 1
}

# Debian's armhf clients, unpacked once into the armhf build folder.
armhf_clients() {
  unpack_armhf_clients "$armhf/drm-clients" libdrm-tests
  echo "$armhf/drm-clients/usr/bin"
}

# The command line that runs a client with the emulator preloaded.
client_command() {
  local label=$1 client=$2
  shift 2
  if [[ $label == host ]]; then
    command=(env ASAN_OPTIONS=verify_asan_link_order=0
      "LD_PRELOAD=$host/emulator/libboard_emulator_preload.so" "$client" "$@")
  else
    command=(qemu-arm -L /usr/arm-linux-gnueabihf
      -E "LD_PRELOAD=$armhf/emulator/libboard_emulator_preload.so" "$client" "$@")
  fi
}

run() {
  local command
  client_command "$@"
  "${command[@]}"
}

# Measured flip rates (Hz) of modetest -v: the `count` reports after the first
# (which includes start-up). modetest runs until it is stopped: its output is
# watched until the reports are there (or a minute has passed), then it is ended.
flip_rates() {
  local label=$1 bin=$2 mode=$3 count=$4 command out
  out=$(mktemp "$work/flips.XXXXXX")
  client_command "$label" "$bin/modetest" -M omapdrm -s "$mode" -v
  exec {keep}<>"$work/stdin"
  "${command[@]}" <&"$keep" >"$out" 2>&1 &
  local pid=$!
  exec {keep}>&-
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)) && kill -0 "$pid" 2>/dev/null &&
    (($(grep -c '^freq:' "$out" || true) <= count)); do
    sleep 0.2
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v want="$count" '/^freq:/ { if (seen++) { sub(/Hz/, "", $2); print $2; if (seen > want) exit } }' "$out"
}

check_clients() {
  local label=$1 bin=$2 dumps=$work/$1-dumps
  mkdir -p "$dumps"

  # The device lookup: one platform device (bus type 2), listed and found again
  # from its open descriptor, named as omapdrm's platform device on the board.
  local found
  found=$(run "$label" "$bin/drmdevice" 2>&1) || fail "$label: drmdevice failed: $found"
  grep -q -- '--- Devices reported 1 ---' <<<"$found" || fail "$label: drmdevice: $found"
  [[ $(grep -c 'bustype 0002' <<<"$found") == 2 && $(grep -c 'fullname[[:space:]]omapdrm$' <<<"$found") == 2 ]] ||
    fail "$label: drmdevice does not see the card as the omapdrm platform device: $found"
  echo "$label drmdevice: 1 device, $(grep -m1 -o 'nodes\[0\] .*' <<<"$found"), platform bus," \
    "fullname $(grep -m1 -oP 'fullname\s\K.*' <<<"$found"), compatible $(grep -m1 -A0 -P '^\s+omapdrm$' <<<"$found" | xargs)"

  # Listing: three distinctly named connectors, each lit one with one preferred mode.
  local listing
  listing=$(run "$label" "$bin/modetest" -M omapdrm 2>&1) || fail "$label: modetest listing failed"
  for name in HDMI-A-1 LVDS-1 HDMI-A-2; do
    grep -q "[[:space:]]$name[[:space:]]" <<<"$listing" || fail "$label: no connector $name"
  done
  local preferred
  preferred=$(grep -c 'type: preferred' <<<"$listing" || true)
  [[ $preferred == 2 ]] || fail "$label: $preferred preferred modes, 2 expected"
  grep -q 'zorder:' <<<"$listing" || fail "$label: the plane properties are not listed"
  local modes planes
  modes=$(grep -cE '^  #[0-9]+ [0-9]+x[0-9]+ ' <<<"$listing" || true)
  planes=$(awk '/^Planes:/ { s = 1; next } /^Frame buffers:/ { s = 0 } s && /^[0-9]+\t/ { n++ } END { print n + 0 }' \
    <<<"$listing")
  echo "$label modetest: connectors HDMI-A-1 LVDS-1 HDMI-A-2 with $modes modes, $preferred preferred;" \
    "$planes planes"

  # A mode set and an overlay plane, seen in the emulator's screen pictures.
  BOARD_SCREEN_DUMP_DIR=$dumps run "$label" "$bin/modetest" -M omapdrm -s 5:800x480 </dev/null \
    >"$work/set.txt" 2>&1 || fail "$label: modetest -s failed: $(cat "$work/set.txt")"
  grep -q 'setting mode 800x480-60.00Hz on connectors 5, crtc 19' "$work/set.txt" ||
    fail "$label: $(cat "$work/set.txt")"
  compgen -G "$dumps/screen-19-*.png" >/dev/null || fail "$label: CRTC 19 shows nothing after the mode set"
  BOARD_SCREEN_DUMP_DIR=$dumps run "$label" "$bin/modetest" -M omapdrm -s 4:1280x720 -P 20@18:320x180 \
    </dev/null >"$work/plane.txt" 2>&1 || fail "$label: modetest -P failed: $(cat "$work/plane.txt")"
  compgen -G "$dumps/overlay-*.png" >/dev/null || fail "$label: plane 20 shows nothing"
  echo "$label modetest: mode 800x480 set on CRTC 19; overlay plane 20 at 320x180 on CRTC 18"

  # Page flips at the mode's own refresh (from its clock and totals), within 3 %.
  local mode refresh rates rate
  for mode in 4:1280x720 4:800x600 5:800x480; do
    refresh=$(awk -v name="${mode#*:}" '$2 == name { print $3; exit }' <<<"$listing")
    rates=$(flip_rates "$label" "$bin" "$mode" 3)
    [[ $(wc -w <<<"$rates") == 3 ]] || fail "$label: modetest -v on $mode reported no steady rate: $rates"
    # Never faster than the blanks; a busy machine may make the program miss
    # one now and then, so the middle report is held to the 3 %.
    for rate in $rates; do
      awk -v r="$rate" -v f="$refresh" 'BEGIN { exit !(r < f * 1.03) }' ||
        fail "$label: flips on $mode at $rate Hz, faster than the mode's $refresh Hz"
    done
    rate=$(tr ' ' '\n' <<<"$rates" | sort -n | sed -n 2p)
    awk -v r="$rate" -v f="$refresh" 'BEGIN { exit !(r > f * 0.97) }' ||
      fail "$label: flips on $mode at $rate Hz, the mode refreshes at $refresh Hz"
    echo "$label modetest -v $mode: mode refresh $refresh Hz, measured" $rates "Hz"
  done
  # On the virtual clock the same rate, exactly, and at once.
  rates=$(BOARD_VIRTUAL_CLOCK=1 flip_rates "$label" "$bin" 5:800x480 3)
  for rate in $rates; do
    [[ $rate == 60.00 ]] || fail "$label: flips on the virtual clock at $rate Hz"
  done
  echo "$label modetest -v 5:800x480 on the virtual clock: measured" $rates "Hz"

  # The planes' own properties, as modetest lists them: the blending ones the
  # display code sets by number.
  local planes
  planes=$(awk '/^Planes:/ { s = 1 } /^Frame buffers:/ { s = 0 } s && /^[0-9]+\t/ { p = $1 }
                s && /^\t[0-9]+ (zorder|global_alpha|pre_mult_alpha):/ { n[p]++ }
                END { for (p in n) if (n[p] == 3) print p }' <<<"$listing" | sort -n | xargs)
  [[ $planes == "16 17 20" ]] || fail "$label: planes with all blending properties: '$planes'"
  echo "$label modetest: planes $planes list zorder, global_alpha and pre_mult_alpha"

  # proptest (this libdrm's knows connectors and CRTCs only): the listing, and a
  # property set, an out-of-range value refused.
  local props
  props=$(run "$label" "$bin/proptest" -M omapdrm 2>&1) || fail "$label: proptest listing failed"
  [[ $(grep -c 'DPMS:' <<<"$props") == 3 ]] || fail "$label: proptest: $props"
  grep -q '^CRTC 19' <<<"$props" || fail "$label: proptest lists no CRTC 19"
  run "$label" "$bin/proptest" -M omapdrm 4 connector 1 3 >"$work/prop.txt" 2>&1 ||
    fail "$label: proptest could not set DPMS: $(cat "$work/prop.txt")"
  if run "$label" "$bin/proptest" -M omapdrm 4 connector 1 4 >"$work/prop.txt" 2>&1; then
    fail "$label: proptest set DPMS to 4"
  fi
  echo "$label proptest: DPMS of connectors $(grep -o '^Connector [0-9]*' <<<"$props" | cut -d' ' -f2 | xargs)" \
    "and CRTCs $(grep -o '^CRTC [0-9]*' <<<"$props" | cut -d' ' -f2 | xargs) listed; DPMS 3 set, 4 refused"
}

cmake --build "$host" --target board_emulator_preload >/dev/null
check_clients host /usr/bin
if [[ -d $armhf ]]; then
  cmake --build "$armhf" --target board_emulator_preload >/dev/null
  check_clients armhf "$(armhf_clients)"
fi
