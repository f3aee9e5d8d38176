#!/usr/bin/env bash
# Formatting and static checks of the project's own code; needs a configured
# host-debug build for the compile database.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files 'project/*.cpp' 'project/*.h' 'emulator/*.cpp' 'emulator/*.h' 'tools/*.cpp' 'tests/*.cpp' 'tests/*.h' 'simulator/*.cpp' 'simulator/*.h')
clang-format --dry-run -Werror "${files[@]}"
[ -f build/host-debug/compile_commands.json ] || cmake --preset host-debug >/dev/null
mapfile -t sources < <(git ls-files 'project/*.cpp' 'emulator/*.cpp' 'tools/*.cpp' 'simulator/*.cpp')
failed=()
for f in "${sources[@]}"; do
  # The video pipeline needs libdrm_omap, which only the armhf build has.
  grep -q "\"$PWD/$f\"" build/host-debug/compile_commands.json || continue
  clang-tidy --quiet -p build/host-debug "$f" 2>/dev/null || failed+=("$f")
done
if ((${#failed[@]})); then
  echo "clang-tidy found problems in: ${failed[*]}" >&2
  exit 1
fi
