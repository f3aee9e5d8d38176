#!/usr/bin/env bash
# Debian's own serial and I2C clients against the emulated board, as a user
# would try it on the car: stty and setserial on the controller's line,
# i2c-tools on the distance converter's bus. On the host build, and on the
# armhf build under qemu-user with Debian's armhf builds of the same clients.
# Prints what each client reported; any mismatch fails the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."
# shellcheck source=../lib/board-clients.sh
source scripts/lib/board-clients.sh

# Raw counts the converter answers on sensor channels 1..6.
counts=(1234 300 4095 0 2748 17)
export BOARD_DISTANCE
BOARD_DISTANCE=$(IFS=,; echo "${counts[*]}")

clients=$armhf/clients
unpack_armhf_clients "$clients" coreutils setserial i2c-tools libi2c0

failures=0
# expect WHAT TEXT PATTERN: TEXT must hold a line matching the extended regex.
expect() {
  if ! grep -Eq -- "$3" <<<"$2"; then
    echo "MISMATCH: $1: no line matches /$3/ in:" >&2
    sed 's/^/    /' <<<"$2" >&2
    failures=$((failures + 1))
  fi
}

# The count a conversion's two bytes give (upper four bits of the first ignored).
count_of() { echo $((($1 & 0x0F) * 256 + $2)); }

check() {
  local target=$1 out
  echo "-- $target"

  out=$(client "$target" stty -F /dev/ttyS2 -a)
  echo "stty -F /dev/ttyS2 -a: $(head -n 1 <<<"$out")"
  expect "stty speed" "$out" '^speed 9600 baud;'
  for flag in cs8 -parenb -cstopb cread hupcl clocal icrnl ixon opost onlcr isig icanon echo; do
    expect "stty $flag" "$out" "(^| )$flag( |\$)"
  done

  out=$(client "$target" setserial -g /dev/ttyS2)
  echo "setserial -g: $out"
  expect "setserial -g" "$out" '^/dev/ttyS2, UART: 8250, Port: 0x0000, IRQ: [0-9]+$'
  out=$(client "$target" setserial -a /dev/ttyS2)
  echo "setserial -a: $(grep -o 'Baud_base: [0-9]*' <<<"$out")"
  expect "setserial baud base" "$out" 'Baud_base: 3000000,'

  out=$(client "$target" i2cdetect -l)
  echo "i2cdetect -l: $(tr '\t' ' ' <<<"$out" | tr -s ' ')"
  expect "i2cdetect -l" "$out" $'^i2c-2\ti2c +\tOMAP I2C adapter'

  # The adapter cannot send Quick commands: addresses are probed with a read.
  out=$(client "$target" i2cdetect -y -r 2)
  local found
  found=$(sed -n 's/^[0-7]0: //p' <<<"$out" | tr ' ' '\n' | grep -Ev '^(--|)$' | tr '\n' ' ')
  echo "i2cdetect -y -r 2: devices at ${found:-none}"
  expect "i2cdetect devices" "$found" '^4b $'

  local channel command word hi lo
  for channel in 1 2 3; do
    command=$(printf '0x%02x' $((0x8C | ((channel - 1) & 1) << 6 | ((channel - 1) >> 1) << 4)))
    # SMBus read word: the converter's first byte arrives as the low byte.
    word=$(client "$target" i2cget -y 2 0x4b "$command" w)
    hi=$((word & 0xFF))
    lo=$((word >> 8))
    echo "i2cget -y 2 0x4b $command w: $word = count $(count_of "$hi" "$lo")"
    expect "i2cget channel $channel" "$(count_of "$hi" "$lo")" "^${counts[channel - 1]}\$"
    out=$(client "$target" i2ctransfer -y 2 "w1@0x4b" "$command" r2)
    read -r hi lo <<<"$out"
    echo "i2ctransfer -y 2 w1@0x4b $command r2: $out = count $(count_of "$hi" "$lo")"
    expect "i2ctransfer channel $channel" "$(count_of "$hi" "$lo")" "^${counts[channel - 1]}\$"
  done

  if out=$(client "$target" i2cget -y 2 0x50 2>&1); then
    echo "MISMATCH: i2cget at 0x50, where nothing answers, succeeded: $out" >&2
    failures=$((failures + 1))
  else
    echo "i2cget -y 2 0x50: $out"
  fi
}

check host
check armhf
if ((failures > 0)); then
  echo "serial and I2C clients: $failures mismatches" >&2
  exit 1
fi
echo "serial and I2C clients: every figure as the board gives it"
