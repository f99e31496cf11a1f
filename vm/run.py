#!/usr/bin/env python3
"""Boots emulated machines under QEMU and runs the guest-side checks in them.

    vm/run.py                      every machine, every check; prints each machine's
                                   time, then "N passed, M failed"
    vm/run.py --machine ast2600    one machine
    vm/run.py --check 20-gpio      only the check files whose names match
    vm/run.py --shell              a shell in the guest (stimuli still answered)
    vm/run.py --plant-fault temperature   proves that a wrong reading fails the run

For each machine the harness
  1. fetches its Debian packages with `apt-get download` into a cache directory
     ($VESMORA_VM_CACHE, else $XDG_CACHE_HOME/vesmora/vm, else ~/.cache/vesmora/vm),
     unpacks each with `dpkg -x` beside it, and reuses both on later runs; a
     machine that no Debian kernel boots gets one built from Debian's kernel
     source with a configuration fragment of vm/kernel/, cached there too
     (harness/debian.py, harness/kernel.py);
  2. builds the project's preset when the machine needs it (configuring it when
     the build directory is missing) and puts what ships into a staging root
     under build/vm/MACHINE: the project's Debian packages of the machine's
     architecture (scripts/packages.sh, which reuses packages built from the
     same files), unpacked with `dpkg-deb -x`, or for a machine without them
     the preset's components with `cmake --install` (harness/assemble.py);
  3. writes an initramfs (newc cpio, written here) from those trees, the kernel
     modules the machine loads, the test programs it copies and vm/guest/
     (harness/initramfs.py, harness/modules.py);
  4. for a machine whose guest reaches a BMC in-band, starts ipmi_sim with the
     module on a throwaway simulated board on the workstation, listening on
     a free port of 127.0.0.1 before QEMU connects to it (harness/bmc.py);
  5. boots QEMU with the console on a pipe and QMP on a socket, answers the
     guest's requests for host-side stimuli (qom-set through QMP, the vesmora
     tool on the BMC's board), and reads the results from console lines that
     start with the guest's prefix (harness/qemu.py, harness/session.py);
  6. ends its QEMU and ipmi_sim by PID in every case: all checks done, a time
     limit, a failure, Ctrl-C or SIGTERM (and the kernel kills both should the
     harness die), and keeps ipmi_sim's log beside the console's.

The machines and what their guests hold are in harness/machines.py; this
file is the command line over the harness package (vm/harness/).

The guest side lives in vm/guest/: init.sh (the guest's /init), lib.sh (helpers
that checks source) and one folder per machine with its setup.sh and its check
files (NN-name.sh, run in name order). docs/vm.md describes the protocol.
"""

import argparse
import contextlib
import os
import shutil
import signal
import sys
import time
from pathlib import Path

# The harness's modules are read from the source tree on every run; no
# bytecode cache is written beside them.
sys.dont_write_bytecode = True

from harness import ROOT, Failure, Stop, log  # noqa: E402
from harness.assemble import assemble, select_checks  # noqa: E402
from harness.bmc import WorkstationBmc  # noqa: E402
from harness.debian import PackageCache, default_cache  # noqa: E402
from harness.machines import MACHINES  # noqa: E402
from harness.session import FAULTS, Results, Session, machine_summary  # noqa: E402


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Boots emulated machines and runs the guest checks in vm/guest/.")
    parser.add_argument("--machine", action="append", choices=sorted(MACHINES),
                        help="a machine to boot (repeatable; default: all)")
    parser.add_argument("--check", action="append", default=[], metavar="NAME",
                        help="run only the check files matching NAME (e.g. 20-gpio, '*i2c*')")
    parser.add_argument("--shell", action="store_true",
                        help="boot one machine to an interactive shell instead of the checks")
    parser.add_argument("--plant-fault", action="append", default=[], choices=FAULTS,
                        help="plant a fault that must fail the run (also VESMORA_VM_FAULT)")
    parser.add_argument("--timeout", type=int, help="seconds per machine (default: its own)")
    parser.add_argument("--cache", type=Path, default=default_cache(),
                        help="package cache directory (default: %(default)s)")
    parser.add_argument("--refresh", action="store_true",
                        help="empty the package cache first, so every package is downloaded anew")
    parser.add_argument("--verbose", "-v", action="store_true", help="show the console as it comes")
    args = parser.parse_args()
    args.plant_fault += [f for f in os.environ.get("VESMORA_VM_FAULT", "").split(",") if f]
    for fault in args.plant_fault:
        if fault not in FAULTS:
            parser.error(f"unknown fault {fault} (known: {', '.join(FAULTS)})")
    if args.shell and len(args.machine or []) != 1:
        parser.error("--shell needs one --machine")
    return args


def main():
    args = parse_arguments()

    def terminate(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    # Ctrl-C interrupts even where the shell started the harness with SIGINT
    # ignored (a background job); SIGTERM and SIGHUP end it the same way.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    if args.refresh:
        shutil.rmtree(args.cache, ignore_errors=True)
    cache = PackageCache(args.cache)
    results = Results(quiet=args.shell)
    started = time.monotonic()
    machines = [MACHINES[name] for name in (args.machine or MACHINES)]
    summary = []  # each machine's time, printed at the end
    try:
        for machine in machines:
            checks = select_checks(machine, args.check, args.plant_fault)
            if not checks and not args.shell:
                continue
            work = ROOT / "build" / "vm" / machine.name
            work.mkdir(parents=True, exist_ok=True)
            machine_started, built, session = time.monotonic(), None, None
            try:
                kernel, dtb, initrd, built = assemble(machine, cache, work, checks, args.shell)
                with (WorkstationBmc(machine, work, results) if machine.bmc
                      else contextlib.nullcontext()) as bmc:
                    session = Session(machine, checks, results, args.plant_fault, args, work, bmc)
                    session.boot(kernel, dtb, initrd)
            except Failure as error:
                results.add(False, f"{machine.name}: {error}")
            # A cold run's figure is that of every check, run to the end.
            whole = not args.check and not args.shell and session is not None and session.guest_done
            summary.append(machine_summary(machine, time.monotonic() - machine_started, built,
                                           whole))
    except (KeyboardInterrupt, Stop) as reason:
        results.add(False, f"interrupted ({str(reason) or 'SIGINT'})")
    if args.shell:
        return 0
    if not results.passed and not results.failed:
        results.add(False, f"no check matches {' '.join(args.check)}")
    for line in summary:
        log(line)
    log(f"{time.monotonic() - started:.1f} s in all")
    print(f"{len(results.passed)} passed, {len(results.failed)} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
