#!/usr/bin/env bash
# Builds the car's Debian package: trackpilot from the board build (preset
# armhf), its service, options file and documentation, as one armhf .deb.
# Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# shellcheck source=lib/board-build.sh
source scripts/lib/board-build.sh
build_for_board trackpilot

echo "== packaging ==" >&2
rm -f "$build"/packages/trackpilot_*_armhf.deb
# dpkg-shlibdeps looks up the libraries of the board's architecture.
(cd "$build" && DEB_HOST_ARCH=armhf DEB_HOST_MULTIARCH=arm-linux-gnueabihf cpack --config CPackConfig.cmake) >&2
deb=$(find "$build/packages" -maxdepth 1 -name 'trackpilot_*_armhf.deb')
[[ -f $deb ]] || { echo "package.sh: no package was written" >&2; exit 1; }
echo "$deb"
