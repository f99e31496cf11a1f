#!/bin/sh
# The vesmora tool's tour on the simulated board, from the install tree
# (/usr/bin/vesmora, which finds libvesmora in $VM_LIBDIR and the simulated
# board in its plugin folder itself).
# shellcheck source=lib.sh
. /vm/lib.sh
run "vesmora demo: the tour on the simulated board" /usr/bin/vesmora demo
