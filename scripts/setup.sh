#!/usr/bin/env bash
# Installs, idempotently, everything the build, the tests and the main job need
# on a Debian 12 machine: host and armhf toolchains, qemu-user, armhf libdrm with
# libdrm_omap, test and benchmark libraries, OpenCV and an X server for tintscope,
# and the standard device clients that the emulated board is checked with.
set -euo pipefail

host_packages=(
  build-essential cmake ninja-build pkg-config git
  crossbuild-essential-armhf qemu-user
  googletest libgtest-dev libbenchmark-dev
  libopencv-dev libxcb1-dev xvfb xdotool
  nlohmann-json3-dev libpng-dev zlib1g-dev libzstd-dev
  clang clang-format clang-tidy libclang-rt-14-dev
  dpkg-dev file lintian systemd
  i2c-tools setserial v4l-utils libdrm-tests libdrm-dev
)
armhf_packages=(
  libdrm-dev:armhf libbenchmark-dev:armhf
  libpng-dev:armhf zlib1g-dev:armhf libzstd-dev:armhf
)

missing=()
for p in "${host_packages[@]}" "${armhf_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-remove "${missing[@]}"
