#!/bin/sh
# The vesmora tool's tour on the simulated board, from the install tree
# (/usr/bin/vesmora, its libraries found through its run path in /usr/lib).
# shellcheck source=lib.sh
. /vm/lib.sh
run "vesmora demo: the tour on the simulated board" /usr/bin/vesmora demo
