#!/usr/bin/env bash
# The main job: trackpilot built for the board, driving a synthetic course on
# the emulated board under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "trackpilot is not built yet: this command will build it for armhf and run it on the emulated board." >&2
exit 1
