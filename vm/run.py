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
     source with a configuration fragment of vm/kernel/, cached there too;
  2. builds the project's preset when the machine needs it (configuring it when
     the build directory is missing) and puts what ships into a staging root
     under build/vm/MACHINE: the project's Debian packages of the machine's
     architecture (scripts/packages.sh, which reuses packages built from the
     same files), unpacked with `dpkg-deb -x`, or for a machine without them
     the preset's components with `cmake --install`;
  3. writes an initramfs (newc cpio, written here) from those trees, the kernel
     modules the machine loads, the test programs it copies and vm/guest/;
  4. boots QEMU with the console on a pipe and QMP on a socket, answers the
     guest's requests for host-side stimuli (qom-set) through QMP, and reads the
     results from console lines that start with the guest's prefix;
  5. ends its QEMU by PID in every case: all checks done, a time limit, a
     failure, Ctrl-C or SIGTERM (and the kernel kills it should the harness die).

The guest side lives in vm/guest/: init.sh (the guest's /init), lib.sh (helpers
that checks source) and one folder per machine with its setup.sh and its check
files (NN-name.sh, run in name order). docs/vm.md describes the protocol.
"""

import argparse
import ctypes
import fnmatch
import json
import os
import select
import shlex
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

# The harness's modules are read from the source tree on every run; no
# bytecode cache is written beside them.
sys.dont_write_bytecode = True

from harness import GUEST, ROOT, Failure, Stop, log, run  # noqa: E402
from harness.debian import PackageCache, default_cache  # noqa: E402
from harness.initramfs import Initramfs  # noqa: E402
from harness.kernel import KERNEL_BUILD_INFO, build_kernel  # noqa: E402
from harness.machines import MACHINES, TESTS  # noqa: E402
from harness.modules import resolve_modules  # noqa: E402


PREFIX = "vmcheck:"  # the guest's own prefix; every other console line is ignored

# Planted faults: each proves that the harness catches a kind of error.
#   temperature  every injected temperature is 5 degrees off what the guest asked for
#   check        adds a guest check that fails
FAULTS = ("temperature", "check")


# Not copied from the userland packages: documentation, locales, charset
# converters, configuration files.
EXCLUDE = ("usr/share/*", "usr/lib/*/gconv", "usr/lib/*/gconv/*", "etc/*")


# ---- The project's build ----------------------------------------------------------


def build_project(machine, work):
    """Builds the machine's preset (configuring it first when missing) for
    the programs the guest runs, and puts what ships into work/install: the
    machine's Debian packages, built by scripts/packages.sh when they are
    not up to date, or the preset's components. Returns the build
    directory, the install tree and its library directory in the guest."""
    build = ROOT / "build" / machine.preset
    if not (build / "CMakeCache.txt").is_file():
        log(f"build/{machine.preset} is missing: configuring it")
        run(["cmake", "--preset", machine.preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    log(f"building build/{machine.preset}")
    run(["cmake", "--build", "--preset", machine.preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    install = work / "install"
    shutil.rmtree(install, ignore_errors=True)
    install.mkdir(parents=True)
    if not machine.debs:
        for component in machine.components:
            run(["cmake", "--install", str(build), "--prefix", "/usr", "--component", component],
                env={**os.environ, "DESTDIR": str(install)}, stdout=subprocess.DEVNULL)
        return build, install, "/usr/lib"
    log(f"the {machine.arch} packages (scripts/packages.sh)")
    run([str(ROOT / "scripts" / "packages.sh"), "--arch", machine.arch], stdout=subprocess.DEVNULL)
    version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout.strip()
    for name in machine.debs:
        deb = ROOT / "build" / "packages" / machine.arch / f"{name}_{version}_{machine.arch}.deb"
        if not deb.is_file():
            raise Failure(f"{deb} is missing: does debian/control still build {name}?")
        run(["dpkg-deb", "-x", str(deb), str(install)])
    multiarch = subprocess.run(["dpkg-architecture", f"-a{machine.arch}", "-qDEB_HOST_MULTIARCH"],
                               check=True, capture_output=True, text=True).stdout.strip()
    return build, install, f"/usr/lib/{multiarch}"


# ---- Assembling a machine ------------------------------------------------------------


def select_checks(machine, patterns, faults):
    folder = GUEST / machine.name
    checks = list(folder.glob("[0-9]*.sh")) + [GUEST / path for path in machine.shared_checks]
    names = [c.name for c in checks]
    assert len(set(names)) == len(names), f"{machine.name}: two check files of one name"
    checks.sort(key=lambda c: c.name)
    if patterns:
        checks = [c for c in checks
                  if any(fnmatch.fnmatch(c.stem, p) or fnmatch.fnmatch(c.name, p) or p == c.stem
                         for p in patterns)]
    if "check" in faults:
        checks.append(GUEST / "planted-failure.sh")
    return checks


def assemble(machine, cache, work, checks, shell):
    """The kernel, device tree and initramfs of one machine, in work/, and
    for a kernel built here its cache entry and whether it was built now."""
    built = None
    if machine.kernel_build:
        kernel, dtb, entry, fresh = build_kernel(machine, cache, work)
        kernel_tree, built = None, (entry, fresh)
    else:
        kernel_tree = cache.unpacked(cache.kernel(machine.kernel_package, machine.arch))
        (kernel,) = (kernel_tree / "boot").glob("vmlinuz-*")
        dtb = ""
        if machine.dtb:
            found = sorted(kernel_tree.glob(f"usr/lib/linux-image-*/**/{machine.dtb}"))
            if not found:
                raise Failure(f"{machine.dtb} is not in {kernel_tree}")
            dtb = str(found[0])
    userland = [cache.unpacked(deb) for deb in cache.fetch(machine.packages, machine.arch)]

    image = Initramfs()
    for tree in userland:
        image.tree(tree, exclude=EXCLUDE)
    image.node("/dev/console", stat.S_IFCHR | 0o600, 5, 1)
    image.symlink("/bin/sh", "busybox")
    for path in ("/proc", "/sys", "/dev", "/tmp", "/root", "/etc", "/sbin", "/usr/bin",
                 "/usr/sbin"):
        image.directory(path)

    # The modules in load order for init, and a modules.dep for modprobe by
    # hand; none where the kernel has every driver built in.
    load_order, dependencies = [], []
    if machine.modules:
        release, modules = resolve_modules(kernel_tree, machine.modules)
        for path, depends, data, parameters in modules:
            image.data(f"/lib/modules/{release}/{path}", data)
            load_order.append(f"/lib/modules/{release}/{path} {parameters}".rstrip())
            dependencies.append(f"{path}: {' '.join(depends)}".rstrip())
        image.data(f"/lib/modules/{release}/modules.dep",
                   ("\n".join(dependencies) + "\n").encode())

    environment = {"VM_MACHINE": machine.name, "VM_MODE": "shell" if shell else "run",
                   "VM_CHECKS": " ".join(c.name for c in checks), "VM_TESTS": TESTS}
    if machine.preset:
        build, install, libdir = build_project(machine, work)
        environment["VM_LIBDIR"] = libdir  # libvesmora; the plugin folder is its vesmora/
        image.tree(install)
        for relative, directory in machine.build_files:
            source = build / relative
            if not source.exists():
                raise Failure(f"{source} is missing: is build/{machine.preset} complete?")
            image.file(f"{directory}/{source.name}", source)
    for relative, directory in machine.source_files:
        image.file(f"{directory}/{Path(relative).name}", ROOT / relative)

    image.file("/init", GUEST / "init.sh", mode=0o755)
    image.file("/vm/lib.sh", GUEST / "lib.sh")
    if (GUEST / machine.name / "setup.sh").is_file():
        image.file("/vm/setup.sh", GUEST / machine.name / "setup.sh")
    for check in checks:
        image.file(f"/vm/checks/{check.name}", check, mode=0o755)
    image.data("/vm/modules.list", "".join(f"{line}\n" for line in load_order).encode())
    image.data("/vm/machine.env",
               "".join(f"{k}={shlex.quote(v)}\n" for k, v in environment.items()).encode())

    initrd = work / "initramfs.cpio"
    image.write(initrd)
    return kernel, dtb, initrd, built


# ---- QEMU and the console protocol -------------------------------------------------------


class QMP:
    """A QMP client on QEMU's unix socket: JSON commands, one reply each."""

    def __init__(self, path, process, deadline):
        while True:
            try:
                self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.socket.settimeout(10)
                self.socket.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.socket.close()
                if process.poll() is not None:
                    raise Failure(f"QEMU ended at once (status {process.returncode})") from None
                if time.monotonic() > deadline:
                    raise Failure("QEMU's QMP socket never opened") from None
                time.sleep(0.05)
        self.reader = self.socket.makefile("r")
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise Failure("QEMU closed its QMP socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        message = {"execute": command, "arguments": arguments}
        self.socket.sendall(json.dumps(message).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise Failure(f"{command} {arguments}: {reply['error'].get('desc', reply['error'])}")
        return reply.get("return")

    def close(self):
        self.socket.close()


def qmp_value(text):
    """A guest's argument as the JSON value qom-set expects."""
    if text in ("on", "true"):
        return True
    if text in ("off", "false"):
        return False
    try:
        return int(text, 0)
    except ValueError:
        return text


def die_with_parent():
    """Runs in QEMU's child process: the kernel sends it SIGKILL when the
    harness dies, even by SIGKILL, so no emulator outlives the harness."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop(process):
    """Ends QEMU by its PID: SIGTERM, then SIGKILL after 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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

    def __init__(self, machine, checks, results, faults, args, work):
        self.machine, self.results, self.faults, self.args = machine, results, faults, args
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
        command = [*self.machine.qemu, *(["-dtb", dtb] if dtb else []),
            "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", " ".join(filter(None, [f"console={self.machine.console} quiet panic=-1",
                                              self.machine.append])),
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-serial", "mon:stdio" if self.args.shell else "stdio",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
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
        hardware; the answer goes back on the console."""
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


# ---- Main --------------------------------------------------------------------------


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
                session = Session(machine, checks, results, args.plant_fault, args, work)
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
