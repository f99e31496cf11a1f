#!/bin/sh
# After every other check: the kernel reported no fault of a user process
# and none of its own. The command line (vm/run.py) has the kernel log each
# undefined instruction, bad access and fatal signal of a user process
# (user_debug=31, print-fatal-signals=1) and warn of each alignment fix-up
# it makes (alignment=3); /proc/cpu/alignment counts the fix-ups.
# shellcheck source=lib.sh
. /vm/lib.sh

pattern='undefined instruction|alignment trap|unhandled (page )?fault|unable to handle'
pattern="$pattern|internal error|oops|bug:|segfault|fatal signal|illegal instruction"
faults=$(dmesg | grep -i -E "$pattern")
printf '%s\n' "$faults" | show
expect "kernel log: no undefined-instruction, alignment or fault line" "" "$faults"

show < /proc/cpu/alignment
expect "/proc/cpu/alignment: no alignment fix-up for a user process" 0 \
    "$(awk '$1 == "User:" { print $2 }' /proc/cpu/alignment)"
expect "/proc/cpu/alignment: none for the kernel" 0 \
    "$(awk '$1 == "System:" { print $2 }' /proc/cpu/alignment)"
