#!/bin/sh
# Added to every machine by `vm/run.py --plant-fault check`: a failing check,
# which must make the harness exit non-zero.
# shellcheck source=lib.sh
. /vm/lib.sh
expect "planted failure" yes no
