# shellcheck shell=bash
# Configures a build folder from a preset when it needs it, sourced by every
# script that builds:
#
#   . scripts/configure-preset.sh
#   configure_preset PRESET [DIR [CMAKE-ARG...]]
#
# DIR (default build/PRESET of the project; a relative one is taken from
# the caller's directory) is usable once a configure there has finished: it
# has written build.ninja (last, by a rename) beside CMakeCache.txt. A
# folder without both was left by a configure that failed or was cut short,
# and what it holds (a cache that remembers a missing package, a
# half-probed compiler) is thrown away: --fresh configures it again, with
# the CMAKE-ARGs. A finished folder is left as it is (ninja itself runs
# CMake again whenever its inputs have changed), CMAKE-ARGs and all. The
# configure runs in the project's root; its output goes to standard output.

configure_preset_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

configure_preset() {
  local preset=$1 build=${2:-}
  shift
  [ $# -eq 0 ] || shift
  [ -n "$build" ] || build=$configure_preset_root/build/$preset
  case $build in
    /*) ;;
    *) build=$PWD/$build ;;
  esac
  if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$configure_preset_root" && cmake --preset "$preset" -B "$build" --fresh "$@")
  fi
}
