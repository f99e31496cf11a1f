#!/usr/bin/env bash
# Rewrites abi/libvesmora.abi, the ABI baseline, from a built library.
#
#   abi/update.sh [path/to/libvesmora.so.1]
#
# Without an argument it uses the armel build (build/armel). Use an unstripped
# RelWithDebInfo build of the ARM library (the presets' default): the type
# information, hw_request and its fields, comes from its debug information.
# The dump leaves out paths that depend on the machine, so the file changes
# only when the ABI does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
library=${1:-$root/build/armel/src/libvesmora.so.1}
out=$root/abi/libvesmora.abi

if [ ! -e "$library" ]; then
  echo "no library at $library; build the armel preset first:" >&2
  echo "  cmake --preset armel && cmake --build build/armel" >&2
  exit 1
fi

abidw --no-corpus-path --no-comp-dir-path --no-show-locs \
      --drop-undefined-syms --no-parameter-names --type-id-style hash \
      --headers-dir "$root/include" --drop-private-types \
      "$library" |
  sed "s|path='$root/|path='|" > "$out.tmp"
mv "$out.tmp" "$out"
echo "wrote $out from $library"
