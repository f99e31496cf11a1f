#!/usr/bin/env bash
# Instructions per call of every operation and of its floor (the same driver
# calls made directly), on the bench build under callgrind (x86-64), or with
# --arm armel|armhf on that ARM build under qemu-arm, one instruction per
# translation block, counting the blocks executed.
#
#   scripts/callgrind.sh [--arm armel|armhf] [--update-baseline] [ITERATIONS]
#
# Each figure is (count of a run with 2N calls - count of a run with N calls)
# / N, which cancels start-up: an exact, repeatable count (default N: 1000 on
# x86-64, 40 on ARM; N and 2N must have as many digits, since the length of
# the argument changes the start-up).
#   cost      a call from the host's side: argument set-up, the call through
#             the PLT, the body and the return (the empty loop taken off);
#   floor     the same driver call(s) made directly by the host;
#   overhead  cost - floor; for an operation with no driver call, its cost.
# For the I2C operations the path formatting (sprintf) and the path buffer
# lock are shown apart.
#
# The gate, on the build that ships: with --arm ABI, each operation's
# overhead is checked against its line in bench/instructions-ABI.txt (one is
# committed for armel). The script exits 1 when an operation is more than 10%
# and at least 3 instructions above its baseline, or when the operations
# measured and those of the baseline differ. A change that raises a count on
# purpose rewrites the baseline with --update-baseline and commits it with
# the change, saying why. On x86-64 the figures are printed beside their
# design targets (overhead at most 30 for the GPIO, fan and fixed-value
# operations, 60 for the PECI read), which are not gated.
#
# On ARM the dynamic loader's own instructions are left out of the log (its
# start-up is nearly all of a run, and cancels anyway): code of the loader
# that ran on every call (lazy binding on each call, thread-local storage
# through __tls_get_addr) would be missed there; the x86-64 count, which
# includes everything, would show it.
set -euo pipefail
cd "$(dirname "$0")/.."

arm=""
update=0
n=""
while [ $# -gt 0 ]; do
  case $1 in
    --arm) arm=${2:?--arm needs armel or armhf}; shift 2 ;;
    --update-baseline) update=1; shift ;;
    -*) echo "unknown option $1 (--arm armel|armhf, --update-baseline)" >&2; exit 2 ;;
    *) n=$1; shift ;;
  esac
done
case $arm in
  "") n=${n:-1000}; build=${VESMORA_BENCH_BUILD:-build/bench} ;;
  armel) n=${n:-40}; build=build/count-armel; triple="arm-linux-gnueabi" ;;
  armhf) n=${n:-40}; build=build/count-armhf; triple="arm-linux-gnueabihf" ;;
  *) echo "--arm takes armel or armhf" >&2; exit 2 ;;
esac
if [ "$update" -eq 1 ] && [ -z "$arm" ]; then
  echo "--update-baseline needs --arm armel|armhf: only the ARM counts are gated" >&2; exit 2
fi
n2=$((2 * n))
if [ "${#n}" -ne "${#n2}" ]; then
  echo "ITERATIONS ($n) and twice it ($n2) must have as many digits" >&2; exit 2
fi
baseline=""
[ -z "$arm" ] || baseline=bench/instructions-$arm.txt

# shellcheck source=scripts/configure-preset.sh
. scripts/configure-preset.sh
if [ -n "$arm" ]; then
  configure_preset "$arm" "$build" -DVESMORA_BUILD_BENCH=ON -DVESMORA_BUILD_TESTS=OFF \
    -DVESMORA_BUILD_TOOLS=OFF >/dev/null
else
  configure_preset bench "$build" >/dev/null
fi
cmake --build "$build" --target vesmora_count >/dev/null
count="$build/bench/vesmora_count"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -n "$arm" ]; then
  sysroot=/usr/$triple
  # The loader's address range, to leave it out of the log: qemu prints the
  # loader's entry point (-d page), the loader's ELF file its offset and extent.
  interp=$("$triple-readelf" -lW "$count" |
             sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
  loader_entry=$("$triple-readelf" -hW "$sysroot$interp" | awk '/Entry point address:/ { print $4 }')
  loader_size=0
  while read -r _ _ vaddr _ _ memsz _; do
    end=$((vaddr + memsz))
    [ "$end" -le "$loader_size" ] || loader_size=$end
  done < <("$triple-readelf" -lW "$sysroot$interp" | awk '$1 == "LOAD"')
  entry=$(qemu-arm -L "$sysroot" -d page "$count" --list 2>&1 >/dev/null | awk '$1 == "entry" { print $2 }')
  loader_start=$((entry - loader_entry))
  if [ "$loader_size" -eq 0 ] || [ $((loader_start % 4096)) -ne 0 ]; then
    echo "cannot place the dynamic loader $sysroot$interp (entry ${entry:-unknown})" >&2; exit 1
  fi
  dfilter=$(printf '0..%#x,%#x..0xffffffff' $((loader_start - 1)) $((loader_start + loader_size)))
fi

key() { echo "$work/${1//\//_}.$2.$3"; }
# measure NAME KIND ITERATIONS: instructions of the whole run, into
# KEY.count; on x86-64 the callgrind output is kept for the inclusive costs.
measure() {
  local out
  out=$(key "$1" "$2" "$3")
  if [ -n "$arm" ]; then
    qemu-arm -L "$sysroot" -singlestep -d exec,nochain -dfilter "$dfilter" -D "$out.log" \
      "$count" "$1" "$2" "$3" >/dev/null
    grep -c '^Trace' "$out.log" > "$out.count"
    rm -f "$out.log"
  else
    valgrind --tool=callgrind --callgrind-out-file="$out" "$count" "$1" "$2" "$3" >/dev/null 2>&1
    awk '/^summary:/ { print $2 }' "$out" > "$out.count"
  fi
}
# runs every "NAME KIND" of the arguments with N and 2N calls, as many at a
# time as there are cores (each count is exact whatever else runs)
measure_all() {
  local run name kind iterations cores running=0
  cores=$(nproc)
  for run in "$@"; do
    read -r name kind <<<"$run"
    for iterations in "$n" "$n2"; do
      if [ "$running" -ge "$cores" ]; then wait -n || true; running=$((running - 1)); fi
      measure "$name" "$kind" "$iterations" &
      running=$((running + 1))
    done
  done
  wait
  for run in "$@"; do
    read -r name kind <<<"$run"
    for iterations in "$n" "$n2"; do
      [ -s "$(key "$name" "$kind" "$iterations").count" ] ||
        { echo "counting $name $kind $iterations failed" >&2; exit 1; }
    done
  done
}
counted() { cat "$(key "$1" "$2" "$3").count"; }
# inclusive Ir of the functions matching a pattern in a kept callgrind run
inclusive() {
  callgrind_annotate --inclusive=yes --auto=no --threshold=100 "$(key "$1" "$2" "$3")" 2>/dev/null |
    awk -v pat="$4" '$0 ~ pat { gsub(",", "", $1); s += $1 } END { print s + 0 }'
}
per_call() {
  awk -v a="$1" -v b="$2" -v n="$n" 'BEGIN { v = (b - a) / n; r = sprintf("%.0f", v)
    if (v - r < 0.1 && r - v < 0.1) print r; else printf "%.2f\n", v }'
}
# per_iteration NAME KIND: instructions per iteration of the loop
per_iteration() { per_call "$(counted "$1" "$2" "$n")" "$(counted "$1" "$2" "$n2")"; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%g", a - b }'; }

list() { if [ -n "$arm" ]; then qemu-arm -L "$sysroot" "$count" --list; else "$count" --list; fi; }
operations=()
runs=()
while read -r name calls; do
  operations+=("$name $calls")
  runs+=("$name op" "$name floor")
done < <(list)
loop_name=${operations[0]%% *}
measure_all "$loop_name loop" "sprintf op" "${runs[@]}"
loop=$(per_iteration "$loop_name" loop)
format=$(sub "$(per_iteration sprintf op)" "$loop")

declare -A base=()
if [ -n "$baseline" ] && [ -f "$baseline" ]; then
  while read -r name value _; do
    case $name in ''|'#'*) continue ;; esac
    base[$name]=$value
  done < "$baseline"
fi
have_baseline=0
[ ${#base[@]} -eq 0 ] || have_baseline=1

if [ -n "$arm" ]; then where="$arm under qemu-arm"; else where="x86-64 under callgrind"; fi
echo "instructions per call, $where, $n and $n2 calls;"
echo "empty loop: $loop per iteration (taken off); sprintf of an I2C path called directly: $format"
if [ -n "$arm" ]; then
  printf '\n%-32s %5s %6s %6s %9s %8s %6s %s\n' operation calls cost floor overhead baseline limit verdict
else
  printf '\n%-32s %5s %6s %6s %9s %7s %s\n' operation calls cost floor overhead target note
fi
regressed=()
missing=()
below=0
measured=()
i2c_rows=()
for entry in "${operations[@]}"; do
  read -r name calls <<<"$entry"
  cost=$(sub "$(per_iteration "$name" op)" "$loop")
  floor=$(sub "$(per_iteration "$name" floor)" "$loop")
  if [ "$calls" -eq 0 ]; then overhead=$cost; else overhead=$(sub "$cost" "$floor"); fi
  measured+=("$name $overhead")
  if [ -n "$arm" ]; then
    was=${base[$name]:--}
    limit=-
    verdict=""
    if [ "$was" != - ]; then
      # Fails when more than 10% and at least 3 instructions above; the limit
      # is the largest overhead that passes.
      limit=$(awk -v b="$was" 'BEGIN { s = int(b / 10); if (s < 2) s = 2; printf "%g", b + s }')
      if awk -v o="$overhead" -v b="$was" 'BEGIN { d = o - b; exit !(10 * d > b && d >= 3) }'; then
        verdict=REGRESSED; regressed+=("$name")
      elif awk -v o="$overhead" -v b="$was" 'BEGIN { exit !(o < b) }'; then
        verdict="ok, below"; below=$((below + 1))
      else
        verdict=ok
      fi
    elif [ "$have_baseline" -eq 1 ]; then
      verdict="NO BASELINE"; missing+=("$name")
    fi
    printf '%-32s %5s %6s %6s %9s %8s %6s %s\n' "$name" "$calls" "$cost" "$floor" "$overhead" \
      "$was" "$limit" "$verdict"
  else
    case $name in
      gpio_*|fan_*|mmap_*|adc_read) target=30 ;;
      peci_*) target=60 ;;
      *) target=- ;;
    esac
    note=""
    if [ "$target" != - ] && awk -v a="$overhead" -v t="$target" 'BEGIN { exit !(a > t) }'; then
      note="above target"
    fi
    printf '%-32s %5s %6s %6s %9s %7s %s\n' "$name" "$calls" "$cost" "$floor" "$overhead" "$target" "$note"
  fi
  case $name in
    *i2c*)
      if [ -n "$arm" ]; then
        fmt=$format; lock=-; rest=$(sub "$overhead" "$fmt")
      else
        fmt=$(per_call "$(inclusive "$name" op "$n" ':sprintf ')" \
                       "$(inclusive "$name" op "$n2" ':sprintf ')")
        lock=$(per_call "$(inclusive "$name" op "$n" ':pthread_mutex_(lock|unlock)@')" \
                        "$(inclusive "$name" op "$n2" ':pthread_mutex_(lock|unlock)@')")
        rest=$(sub "$(sub "$overhead" "$fmt")" "$lock")
      fi
      i2c_rows+=("$name $overhead $fmt $lock $rest") ;;
  esac
done

# The ranges that the docs quote: range GROUP GLOB...
range() {
  local group=$1 entry glob
  shift
  for entry in "${measured[@]}"; do
    for glob in "$@"; do
      # shellcheck disable=SC2254  # matched as a glob on purpose
      case ${entry%% *} in $glob) echo "${entry#* }"; break ;; esac
    done
  done | sort -g | awk -v g="$group" 'NR == 1 { lo = $1 } { hi = $1 }
    END { if (NR) { r = (lo == hi) ? lo : lo " to " hi; printf "  %-30s %s\n", g ":", r } }'
}
printf '\noverhead per call, %s (instructions):\n' "$where"
range "GPIO, fan, memory map, ADC" 'gpio_*' 'fan_*' 'mmap_*' 'adc_*'
range "PECI read" 'peci_*'
range "I2C" '*i2c*'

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

[ -n "$arm" ] || exit 0
echo
if [ "$update" -eq 1 ]; then
  {
    echo "# Overhead per call of each operation on $arm (instructions beyond its"
    echo "# driver calls), counted under qemu-arm: the baseline of the instruction-count"
    echo "# gate. scripts/callgrind.sh --arm $arm fails an operation more than 10% and"
    echo "# at least 3 instructions above its line. Rewritten on purpose by"
    echo "#   scripts/callgrind.sh --arm $arm --update-baseline"
    echo "# and committed with the change that moves a figure."
    printf '%s\n' "${measured[@]}"
  } > "$baseline"
  echo "wrote $baseline: commit it with the change that moved the figures"
  exit 0
fi
if [ "$have_baseline" -eq 0 ]; then
  echo "no baseline $baseline: not gated (write one with --update-baseline)"
  exit 0
fi
declare -A seen=()
for entry in "${measured[@]}"; do seen[${entry%% *}]=1; done
gone=()
for name in "${!base[@]}"; do [ -n "${seen[$name]:-}" ] || gone+=("$name"); done

status=0
if [ ${#regressed[@]} -gt 0 ]; then
  echo "REGRESSED against $baseline (more than 10% and at least 3 instructions above): ${regressed[*]}"
  status=1
fi
if [ ${#missing[@]} -gt 0 ]; then echo "not in $baseline: ${missing[*]}"; status=1; fi
if [ ${#gone[@]} -gt 0 ]; then echo "in $baseline but not measured: ${gone[*]}"; status=1; fi
if [ "$status" -ne 0 ]; then
  echo "if the change is meant, rewrite the baseline and commit it with the change:"
  echo "  scripts/callgrind.sh --arm $arm --update-baseline"
  exit 1
fi
echo "gate: every operation within its baseline in $baseline (it fails at more than 10% and at least 3 instructions above)"
if [ "$below" -gt 0 ]; then
  echo "$below operation(s) below their baseline: --update-baseline keeps the gate tight"
fi
