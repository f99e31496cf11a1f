#!/usr/bin/env bash
# Footprint of the ARM library: loaded size (text, data, bss as size(1)
# prints them), stripped file size, RELRO, and the largest stack frame of
# any function in it (GCC -fstack-usage).
#
#   scripts/footprint.sh [armel] [armhf]      (default: both)
#
# Builds the library alone with the ARM preset's flags plus -fstack-usage
# (which only writes the .su reports; the code is the same) into
# build/footprint-<preset>. Exits 1 if a target is missed: text + data + bss
# at most 6 KiB, RELRO present, no stack frame above 128 bytes.
set -euo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(armel armhf)
missed=0
for preset in "${presets[@]}"; do
  case $preset in
    armel) triple=arm-linux-gnueabi ;;
    armhf) triple=arm-linux-gnueabihf ;;
    *) echo "unknown preset $preset (armel or armhf)" >&2; exit 2 ;;
  esac
  build=build/footprint-$preset
  cmake --preset "$preset" -B "$build" -DCMAKE_CXX_FLAGS=-fstack-usage \
    -DVESMORA_BUILD_TESTS=OFF -DVESMORA_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" --target vesmora >/dev/null
  lib=$(readlink -f "$build/src/libvesmora.so.1")

  echo "=== $preset ($triple), $(basename "$lib")"
  "$triple-size" "$lib"
  read -r text data bss _ < <("$triple-size" "$lib" | tail -1)
  loaded=$((text + data + bss))
  stripped="$build/libvesmora.stripped.so"
  "$triple-strip" -o "$stripped" "$lib"
  echo "loaded size (text + data + bss): $loaded bytes (target <= 6144)"
  echo "stripped file size: $(stat -c %s "$stripped") bytes"
  [ "$loaded" -le 6144 ] || { echo "MISSED: loaded size"; missed=1; }
  if "$triple-readelf" -lW "$lib" | grep -q GNU_RELRO; then echo "RELRO: present"
  else echo "MISSED: no GNU_RELRO segment"; missed=1; fi

  # .su lines: file:line:column:function <tab> bytes <tab> qualifiers
  echo "stack frames (bytes, -fstack-usage):"
  find "$build/src" -name '*.su' -exec cat {} + | sort -t$'\t' -k2,2nr |
    awk -F'\t' '{ n = split($1, p, ":"); printf "  %5d  %-10s %s\n", $2, $3, p[n] }'
  largest=$(find "$build/src" -name '*.su' -exec cat {} + | awk -F'\t' '$2 > m { m = $2 } END { print m + 0 }')
  echo "largest stack frame: $largest bytes (target <= 128)"
  [ "$largest" -le 128 ] || { echo "MISSED: stack frame"; missed=1; }
  echo
done
exit $missed
