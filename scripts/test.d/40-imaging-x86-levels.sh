#!/usr/bin/env bash
# The x86-64 build of image_processing carries hand-written AVX-512 kernels and
# two compilations of its portable row kernels (AVX2, baseline SSE2), and picks
# one at load time by the processor; the host suite only reaches the one this
# machine picks. This stage runs the imaging tests on emulated processors
# without AVX-512 that pick the other two.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ "$(uname -m)" != x86_64 ] || ! command -v qemu-x86_64 >/dev/null; then
  echo "skipped: needs an x86-64 host with qemu-x86_64"
  exit 0
fi

cmake --preset host-release >/dev/null
cmake --build --preset host-release --target image_processing_test
for cpu in Haswell qemu64; do  # AVX2; SSE2 only
  echo "-- image_processing_test on -cpu $cpu"
  (cd build/host-release/tests/image_processing && qemu-x86_64 -cpu "$cpu" ./image_processing_test --gtest_brief=1)
done
