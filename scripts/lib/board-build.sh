# The board build that the main job and the package start from. Sourced from
# the project's top folder, after scripts/setup.sh.

# TRACKPILOT_BUILD: another build folder for the board build (default build/armhf).
build=$PWD/${TRACKPILOT_BUILD:-build/armhf}

# build_for_board TARGET...: the armhf preset configured in `build`, the targets built.
build_for_board() {
  echo "== building trackpilot for the board (armhf) ==" >&2
  cmake --preset armhf -B "$build" >/dev/null
  cmake --build "$build" --target "$@" >&2
}
