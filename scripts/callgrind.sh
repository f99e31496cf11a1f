#!/usr/bin/env bash
# Instructions per call of every operation and of its floor (the same driver
# calls made directly), on the bench build under callgrind (x86-64), or with
# --arm armel|armhf on that ARM build under qemu-arm, one instruction per
# translation block, counting the blocks executed.
#
#   scripts/callgrind.sh [--arm armel|armhf] [ITERATIONS]
#
# Each figure is (count of a run with 2N calls - count of a run with N calls)
# / N, which cancels start-up: an exact, repeatable count (default N: 1000 on
# x86-64, 200 on ARM).
#   cost      a call from the host's side: argument set-up, the call through
#             the PLT, the body and the return (the empty loop taken off);
#   floor     the same driver call(s) made directly by the host;
#   overhead  cost - floor; for an operation with no driver call, its cost.
# For the I2C operations the path formatting (sprintf) and the path buffer
# lock are shown apart. Exits 1 if a target is missed (overhead at most 30
# for the GPIO, fan and fixed-value operations, 60 for the PECI read; the
# targets are set for x86-64 and only checked there).
set -euo pipefail
cd "$(dirname "$0")/.."

arm=""
if [ "${1:-}" = --arm ]; then arm=${2:?--arm needs armel or armhf}; shift 2; fi
case $arm in
  "") n=${1:-1000}; build=${VESMORA_BENCH_BUILD:-build/bench}; preset=bench ;;
  armel) n=${1:-200}; build=build/count-armel; preset=armel; sysroot=/usr/arm-linux-gnueabi ;;
  armhf) n=${1:-200}; build=build/count-armhf; preset=armhf; sysroot=/usr/arm-linux-gnueabihf ;;
  *) echo "--arm takes armel or armhf" >&2; exit 2 ;;
esac
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ -n "$arm" ]; then
    cmake --preset "$preset" -B "$build" -DVESMORA_BUILD_BENCH=ON -DVESMORA_BUILD_TESTS=OFF \
      -DVESMORA_BUILD_TOOLS=OFF >/dev/null
  else
    cmake --preset bench -B "$build" >/dev/null
  fi
fi
cmake --build "$build" --target vesmora_count >/dev/null
count="$build/bench/vesmora_count"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# measure NAME KIND ITERATIONS: instructions of the whole run; on x86-64 the
# callgrind output is kept for the inclusive costs.
measure() {
  if [ -n "$arm" ]; then
    qemu-arm -L "$sysroot" -singlestep -d exec,nochain "$count" "$1" "$2" "$3" 2>&1 >/dev/null |
      grep -c '^Trace'
  else
    local out="$work/${1//\//_}.$2.$3"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$count" "$1" "$2" "$3" >/dev/null 2>&1
    awk '/^summary:/ { print $2 }' "$out"
  fi
}
# inclusive Ir of the functions matching a pattern in a kept callgrind run
inclusive() {
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$work/${1//\//_}.$2.$3" 2>/dev/null |
    awk -v pat="$4" '$0 ~ pat { gsub(",", "", $1); s += $1 } END { print s + 0 }'
}
per_call() {
  awk -v a="$1" -v b="$2" -v n="$n" 'BEGIN { v = (b - a) / n; r = sprintf("%.0f", v)
    if (v - r < 0.1 && r - v < 0.1) print r; else printf "%.2f\n", v }'
}
# per_iteration NAME KIND: instructions per iteration of the loop
per_iteration() { per_call "$(measure "$1" "$2" "$n")" "$(measure "$1" "$2" $((2 * n)))"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%g", a - b }'; }

list() { if [ -n "$arm" ]; then qemu-arm -L "$sysroot" "$count" --list; else "$count" --list; fi; }
loop=$(per_iteration "$(list | head -1 | cut -d' ' -f1)" loop)
format=$(sub "$(per_iteration sprintf op)" "$loop")

if [ -n "$arm" ]; then where="$arm under qemu-arm"; else where="x86-64 under callgrind"; fi
echo "instructions per call, $where, $n and $((2 * n)) calls;"
echo "empty loop: $loop per iteration (taken off); sprintf of an I2C path called directly: $format"
printf '\n%-32s %5s %6s %6s %9s %7s %s\n' operation calls cost floor overhead target verdict
missed=0
i2c_rows=()
while read -r name calls; do
  cost=$(sub "$(per_iteration "$name" op)" "$loop")
  floor=$(sub "$(per_iteration "$name" floor)" "$loop")
  if [ "$calls" -eq 0 ]; then overhead=$cost; else overhead=$(sub "$cost" "$floor"); fi
  case $name in
    gpio_*|fan_*|mmap_*|adc_read) target=30 ;;
    peci_*) target=60 ;;
    *) target=- ;;
  esac
  verdict=""
  if [ "$target" != - ] && [ -z "$arm" ]; then
    if awk -v a="$overhead" -v t="$target" 'BEGIN { exit !(a <= t) }'; then verdict=ok
    else verdict=MISSED; missed=1; fi
  fi
  printf '%-32s %5s %6s %6s %9s %7s %s\n' "$name" "$calls" "$cost" "$floor" "$overhead" "$target" "$verdict"
  case $name in
    *i2c*)
      if [ -n "$arm" ]; then
        fmt=$format; lock=-; rest=$(sub "$overhead" "$fmt")
      else
        fmt=$(per_call "$(inclusive "$name" op "$n" ':sprintf ')" \
                       "$(inclusive "$name" op $((2 * n)) ':sprintf ')")
        lock=$(per_call "$(inclusive "$name" op "$n" ':pthread_mutex_(lock|unlock)@')" \
                        "$(inclusive "$name" op $((2 * n)) ':pthread_mutex_(lock|unlock)@')")
        rest=$(sub "$(sub "$overhead" "$fmt")" "$lock")
      fi
      i2c_rows+=("$name $overhead $fmt $lock $rest") ;;
  esac
done < <(list)

printf '\nI2C operations: where the overhead goes (instructions per call)\n'
printf '%-32s %9s %8s %10s %6s\n' operation overhead sprintf "path lock" rest
for row in "${i2c_rows[@]}"; do
  read -r name overhead fmt lock rest <<<"$row"
  printf '%-32s %9s %8s %10s %6s\n' "$name" "$overhead" "$fmt" "$lock" "$rest"
done
if [ -n "$arm" ]; then
  echo "(on ARM sprintf is the direct call's count; the lock is part of rest)"
else
  echo "(sprintf and the lock: callgrind's inclusive cost per call inside the operation)"
fi
exit $missed
