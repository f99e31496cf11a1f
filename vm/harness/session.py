"""One boot of one machine: QEMU's console read for the guest's lines, the
guest's requests for host-side stimuli answered through QMP, the results
printed as they come, and each machine's time for the summary."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import time
import tty

from . import Failure, log
from .kernel import KERNEL_BUILD_INFO
from .qemu import QMP, die_with_parent, qmp_value, stop

PREFIX = "vmcheck:"  # the guest's own prefix; every other console line is ignored

# Planted faults: each proves that the harness catches a kind of error.
#   temperature  every injected temperature is 5 degrees off what the guest asked for
#   check        adds a guest check that fails
FAULTS = ("temperature", "check")

# Seconds for QEMU to connect to a BMC listening on the same machine: it
# takes milliseconds; the bound only ends a run that would never start.
BMC_CONNECT_TIMEOUT = 20
BMC_WATCH_PERIOD = 0.5  # seconds between two looks at whether ipmi_sim still runs


class Results:
    """Every result of the run, printed as it comes: PASS or FAIL, the
    machine, the check file and what it checked."""

    def __init__(self, quiet=False):
        self.passed, self.failed = [], []
        self.quiet = quiet  # the shell's terminal shows the guest's own lines

    def add(self, ok, text):
        (self.passed if ok else self.failed).append(text)
        if not self.quiet:
            print(f"{'PASS' if ok else 'FAIL'} {text}", flush=True)


class Session:
    """One boot of one machine: the console, the requests, the results."""

    def __init__(self, machine, checks, results, faults, args, work, bmc=None):
        self.machine, self.results, self.faults, self.args = machine, results, faults, args
        self.bmc = bmc  # the machine's WorkstationBmc (vm/harness/bmc.py), if it has one
        self.pending = [c.name for c in checks]  # check files not yet ended
        self.current = None
        self.excerpt = []  # console lines of the current check file, for a failure report
        self.failed_here = False
        self.results_here = 0
        self.done = False
        self.guest_done = False  # the guest said it had run every check file
        self.console_log = open(work / "console.log", "wb")
        self.qemu_log = work / "qemu.log"

    def boot(self, kernel, dtb, initrd):
        socket_dir = tempfile.mkdtemp(prefix="vesmora-vm-")
        qmp_path = os.path.join(socket_dir, "qmp.sock")
        qemu = [word.replace("{bmc_port}", str(self.bmc.port)) if self.bmc else word
                for word in self.machine.qemu]
        command = [*qemu, *(["-dtb", dtb] if dtb else []),
            "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", " ".join(filter(None, [f"console={self.machine.console} quiet panic=-1",
                                              self.machine.append])),
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-serial", "mon:stdio" if self.args.shell else "stdio",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            # Paused until QEMU has connected to the BMC on the workstation.
            *(["-S"] if self.bmc else []),
        ]
        log(f"{self.machine.name}: booting ({' '.join(command[:3])} ...); console in "
            f"{os.path.relpath(self.console_log.name)}")
        started = time.monotonic()
        # QEMU's own messages go to qemu.log, apart from the console. In a
        # session of its own it never sees the terminal's Ctrl-C: the harness
        # ends it.
        with open(self.qemu_log, "wb") as qemu_stderr:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=qemu_stderr, start_new_session=True,
                                       preexec_fn=die_with_parent)
        qmp = None
        try:
            deadline = started + (self.args.timeout or self.machine.timeout)
            qmp = QMP(qmp_path, process, deadline)
            if self.bmc:
                self.start_when_connected(process, qmp)
            self.converse(process, qmp, None if self.args.shell else deadline)
        except Failure as error:
            stop(process)
            tail = self.qemu_log.read_text(errors="replace").strip().splitlines()[-10:]
            raise Failure("\n".join([str(error), *tail])) from None
        finally:
            if qmp:
                qmp.close()
            stop(process)
            shutil.rmtree(socket_dir, ignore_errors=True)
            self.console_log.close()
        log(f"{self.machine.name}: QEMU (PID {process.pid}) ended after "
            f"{time.monotonic() - started:.1f} s")

    def start_when_connected(self, process, qmp):
        """Starts the paused guest once ipmi_sim has QEMU's connection: the
        KCS interface answers 0xd2 until then, which would make ipmi_si
        give up on it."""
        limit = time.monotonic() + BMC_CONNECT_TIMEOUT
        while not self.bmc.connected():
            if process.poll() is not None:
                raise Failure(f"QEMU ended (status {process.returncode}) before it connected "
                              f"to ipmi_sim")
            if time.monotonic() > limit:
                raise Failure(f"QEMU did not connect to ipmi_sim's port {self.bmc.port} "
                              f"within {BMC_CONNECT_TIMEOUT} s")
            time.sleep(0.02)
        qmp.execute("cont")

    def converse(self, process, qmp, deadline):
        """Reads the console until the guest is done, QEMU ends or time runs out.
        In shell mode the terminal's keys go to the guest, raw."""
        out = process.stdout.fileno()
        keyboard = sys.stdin.fileno() if self.args.shell else None
        saved = None
        if keyboard is not None and os.isatty(keyboard):
            saved = termios.tcgetattr(keyboard)
            tty.setraw(keyboard)
            print("vm: Ctrl-A x ends QEMU\r", file=sys.stderr, flush=True)
        pending = b""
        try:
            while not self.done:
                timeout = None if deadline is None else deadline - time.monotonic()
                if timeout is not None and timeout <= 0:
                    self.timed_out()
                    return
                if self.bmc and deadline is not None:
                    # The BMC's end ends the run at once: every check after
                    # it could only wait out its bounds.
                    status = self.bmc.exit_status()
                    if status is not None:
                        self.unfinished(f"ipmi_sim (PID {self.bmc.pid}) ended during the run "
                                        f"(status {status})")
                        return
                    timeout = min(timeout, BMC_WATCH_PERIOD)
                readable, _, _ = select.select([out] + ([keyboard] if keyboard is not None else []),
                                               [], [], timeout)
                if keyboard in readable:
                    keys = os.read(keyboard, 1024)
                    if not keys:
                        keyboard = None
                    else:
                        process.stdin.write(keys)
                        process.stdin.flush()
                if out in readable:
                    chunk = os.read(out, 65536)
                    if not chunk:  # QEMU ended
                        try:
                            process.wait(5)
                        except subprocess.TimeoutExpired:
                            pass
                        break
                    self.console_log.write(chunk)
                    if self.args.verbose or self.args.shell:
                        sys.stdout.buffer.write(chunk)
                        sys.stdout.flush()
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        self.line(line.decode(errors="replace").strip("\r"), process, qmp)
        finally:
            if saved is not None:
                termios.tcsetattr(keyboard, termios.TCSADRAIN, saved)
        if not self.done and not self.args.shell:
            self.unfinished(f"QEMU ended (status {process.poll()}) before the guest was done; "
                            f"see {self.qemu_log}")

    def line(self, line, process, qmp):
        if not line.startswith(PREFIX):
            self.excerpt.append(line)
            if "Kernel panic - not syncing" in line and not self.args.shell:
                self.unfinished(line.strip())  # the ARM board cannot reset: do not wait
            return
        words = line[len(PREFIX):].split()
        if not words:
            return
        kind, rest = words[0], words[1:]
        name = self.machine.name
        if kind == "start" and rest:
            self.current, self.excerpt, self.failed_here, self.results_here = rest[0], [], False, 0
        elif kind in ("pass", "fail"):
            self.results.add(kind == "pass", f"{name} {' '.join(rest)}")
            self.failed_here |= kind == "fail"
            self.results_here += 1
        elif kind == "end" and rest:
            if self.results_here == 0:
                self.results.add(False, f"{name} {rest[0]} reported no result")
                self.failed_here = True
            if self.failed_here and not self.args.verbose:
                self.show_excerpt()
            if rest[0] in self.pending:
                self.pending.remove(rest[0])
            self.current = None
        elif kind == "request" and len(rest) >= 2:
            self.request(rest[0], rest[1:], process, qmp)
        elif kind == "done":
            self.done = self.guest_done = True
            for check in self.pending:
                self.results.add(False, f"{name} {check}: reported no end")

    def request(self, ident, words, process, qmp):
        """The guest asks the host to set or read a property of the emulated
        hardware, or to run the vesmora tool on the board of the machine's
        BMC; the answer goes back on the console."""
        try:
            if words[0] == "qom-set" and len(words) == 4:
                path, prop, value = words[1], words[2], qmp_value(words[3])
                if prop == "temperature" and "temperature" in self.faults:
                    value += 5000  # planted fault: the guest still expects what it asked for
                qmp.execute("qom-set", path=path, property=prop, value=value)
                answer = f"ack {ident} ok"
            elif words[0] == "qom-get" and len(words) == 3:
                value = qmp.execute("qom-get", path=words[1], property=words[2])
                if isinstance(value, bool):
                    value = "on" if value else "off"
                elif isinstance(value, (dict, list)):
                    value = json.dumps(value)
                answer = f"ack {ident} ok {value}"
            elif words[0] == "vesmora" and self.bmc:
                answer = f"ack {ident} ok {self.bmc.vesmora(words[1:])}"
            else:
                raise Failure(f"unknown request {' '.join(words)}")
        except Failure as error:
            answer = f"ack {ident} error {error}".replace("\n", " ")
        process.stdin.write(answer.encode() + b"\n")
        process.stdin.flush()

    def show_excerpt(self):
        if not self.excerpt:
            return
        print(f"--- {self.machine.name} {self.current}: console lines of the check", flush=True)
        for line in self.excerpt[-40:]:
            print(f"    {line}")
        print("---", flush=True)

    def unfinished(self, reason):
        if self.current:
            self.show_excerpt()
        for check in self.pending or ["boot"]:
            self.results.add(False, f"{self.machine.name} {check}: {reason}")
        self.pending = []
        self.done = True

    def timed_out(self):
        limit = self.args.timeout or self.machine.timeout
        self.unfinished(f"timed out after {limit} s")


def machine_summary(machine, seconds, built, whole):
    """One machine's wall time on this run's CPUs. For a kernel built here:
    a cold run (the kernel built now, every check run to the end, passed or
    not) records its time in the kernel's cache entry, and a warm run prints
    it beside its own, so that both figures appear in every summary."""
    cpus = len(os.sched_getaffinity(0))
    line = f"{machine.name}: {seconds:.1f} s on {cpus} CPUs"
    if built is None:
        return line
    entry, fresh = built
    info_path = entry / KERNEL_BUILD_INFO
    info = json.loads(info_path.read_text())
    if fresh:
        if whole:
            info.update(cold_run_seconds=round(seconds, 1), cold_run_cpus=cpus)
            info_path.write_text(json.dumps(info) + "\n")
        return (f"{line}, cold (kernel built in {info['build_seconds']} s on {info['cpus']} CPUs, "
                f"cached in {entry})")
    cold = (f"the cold run that built it took {info['cold_run_seconds']} s on "
            f"{info['cold_run_cpus']} CPUs, " if "cold_run_seconds" in info else "")
    return (f"{line}, warm (kernel from the cache; {cold}its kernel build "
            f"{info['build_seconds']} s on {info['cpus']} CPUs)")
