#!/bin/sh
# The guest's /init. Mounts the kernel's file systems, loads the machine's
# modules in the order the host wrote to /vm/modules.list, sources the
# machine's /vm/setup.sh, then runs each check file in /vm/checks in name
# order (or, with VM_MODE=shell, starts a shell). It reports on the console in
# lines starting with "vmcheck:" (see lib.sh); the host reads only those, and
# ends QEMU once it reads "vmcheck: done".
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TMPDIR=/tmp
# Links for every busybox applet whose name is still free (it needs /proc to
# find itself). The real i2c-tools stay in /usr/sbin; busybox's shell still
# runs its own applets of the same names first, hence the full paths in the
# checks.
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t debugfs debugfs /sys/kernel/debug

# shellcheck source=/dev/null # written by the host
. /vm/machine.env
export VM_MACHINE VM_MODE VM_TESTS VM_LIBDIR
# shellcheck source=lib.sh
. /vm/lib.sh

# The host's answers to requests come in on the console: not echoed back.
[ "$VM_MODE" = run ] && stty -echo

export VM_CHECK=init
loaded=""
while read -r module parameters; do
    # shellcheck disable=SC2086 # the parameters are words
    if insmod "$module" $parameters; then
        loaded="$loaded $(basename "$module" .ko)"
    else
        fail "insmod $module $parameters"
    fi
done < /vm/modules.list
pass "modules loaded:${loaded:- none, every driver is built in}"

if [ -f /vm/setup.sh ]; then
    VM_CHECK=setup
    # shellcheck source=/dev/null
    . /vm/setup.sh
fi

if [ "$VM_MODE" = shell ]; then
    echo "Checks: /vm/checks (run one: sh /vm/checks/NAME). Leave with exit or Ctrl-A x."
    # A shell with the console as its controlling terminal, so Ctrl-C works;
    # checks started from it are named by their file.
    unset VM_CHECK
    setsid cttyhack sh -l
else
    # shellcheck disable=SC2153 # from machine.env
    for check in $VM_CHECKS; do
        say start "$check"
        (cd /tmp && VM_CHECK=$check sh "/vm/checks/$check")
        status=$?
        [ "$status" -eq 0 ] || say fail "$check exited with status $status"
        say end "$check"
    done
fi
say "done"
sync
poweroff -f
