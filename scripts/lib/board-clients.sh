# Shared by the stages that try Debian's own device clients on the emulated
# board: the two builds' emulators, the armhf clients, and how one client run
# gets the emulator. Sourced from the project's top folder.

host=${TP_HOST_BUILD:-$PWD/build/host-debug}
armhf=${TP_ARMHF_BUILD:-$PWD/build/armhf}
cmake --build "$host" --target board_emulator_preload >/dev/null
cmake --build "$armhf" --target board_emulator_preload >/dev/null

# unpack_armhf_clients DIR PACKAGE...: Debian's armhf builds of the packages,
# unpacked once into DIR. Not installed: the two architectures' packages cannot
# be installed side by side.
unpack_armhf_clients() {
  local dir=$1
  shift
  local want="$*"
  if [[ -f $dir/.packages && $(<"$dir/.packages") == "$want" ]]; then
    return 0
  fi
  rm -rf "$dir" "$dir.part"
  mkdir -p "$dir.part/root"
  chmod 0755 "$dir.part"
  chown _apt "$dir.part" 2>/dev/null || true # apt's download sandbox writes there
  (cd "$dir.part" && apt-get download -q "${@/%/:armhf}" >/dev/null)
  local deb
  for deb in "$dir.part"/*.deb; do dpkg -x "$deb" "$dir.part/root"; done
  echo "$want" >"$dir.part/root/.packages"
  mv "$dir.part/root" "$dir"
  rm -rf "$dir.part"
}

# What LD_PRELOAD needs for a host client: a sanitized build of the library
# wants its runtime first in the process.
host_preload() {
  local lib=$host/emulator/libboard_emulator_preload.so
  if readelf -d "$lib" | grep -q 'libasan'; then
    echo "$(gcc -print-file-name=libasan.so) $lib"
  else
    echo "$lib"
  fi
}

# client TARGET TOOL ARGS...: one client run on the emulated board: the host's
# own build of TOOL for TARGET host, otherwise the armhf one from the folder
# `clients` (set by the caller) under qemu-user.
client() {
  local target=$1 tool=$2
  shift 2
  if [[ $target == host ]]; then
    LD_PRELOAD=$(host_preload) ASAN_OPTIONS=detect_leaks=0 "$(command -v "$tool")" "$@"
    return
  fi
  local path
  for path in "$clients/bin/$tool" "$clients/usr/bin/$tool" "$clients/usr/sbin/$tool"; do
    [[ -x $path ]] && break
  done
  qemu-arm -L /usr/arm-linux-gnueabihf \
    -E "LD_PRELOAD=$armhf/emulator/libboard_emulator_preload.so" \
    -E "LD_LIBRARY_PATH=$clients/usr/lib/arm-linux-gnueabihf:$clients/lib/arm-linux-gnueabihf" \
    "$path" "$@"
}
