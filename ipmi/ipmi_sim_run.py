#!/usr/bin/env python3
"""Runs OpenIPMI's ipmi_sim with libvesmora's module on the simulated board.

    ipmi_sim_run.py --build build/default demo     # the tour: sdr list, sensor list, a change
    ipmi_sim_run.py --build build/default serve    # keep it running; prints how to connect

scripts/ipmi.sh runs it (installing and building what it needs first); the
tests and the benchmark use its IpmiSim class.

Each run gets a private directory (mode 0700) holding the LAN configuration,
made from the board's template (ipmi/BOARD/lan.conf) with a free UDP port on
127.0.0.1 and an administrator whose password is made at random, ipmi_sim's
state directory with the board's compiled SDRs, and the simulated board's
state file. With serial=True it also serves the system interface (KCS) on
a TCP port of 127.0.0.1 in the VM codec, which QEMU's ipmi-bmc-extern
device speaks: an emulated host reaches the BMC in-band there (vm/run.py's
x86-64-kcs machine). ipmi_sim is stopped by its PID on every way out (a
normal end, an exception, Ctrl-C, SIGTERM, SIGHUP), and the kernel kills it
should this process die any other way (PR_SET_PDEATHSIG); the directory is
removed (stop(keep_log=PATH) copies the log out first).
ipmitool gets the password through the environment (-E), FreeIPMI's tools
through a configuration file of the run's (mode 0600), never on a command
line.
"""
import argparse
import ctypes
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent  # ipmi/ of the source tree
START_TIMEOUT = 60  # seconds for ipmi_sim to answer its first request
COMMAND_TIMEOUT = 60  # seconds for one ipmitool or FreeIPMI command
# The privilege levels as ipmitool (-L) and FreeIPMI (-l) name them.
FREEIPMI_PRIVILEGE = {"USER": "USER", "OPERATOR": "OPERATOR", "ADMINISTRATOR": "ADMIN"}
# FreeIPMI's tools that read and cache the SDR repository (--sdr-cache-directory).
SDR_CACHING_TOOLS = ("ipmi-sensors", "ipmi-sel", "ipmi-fru")


class Failure(Exception):
    pass


class Stop(Exception):
    """A signal asked this process to end."""


def raise_stop(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def stop_on_signals():
    """SIGTERM and SIGHUP end the process through the same unwinding as
    Ctrl-C, so that every ipmi_sim is stopped on the way out."""
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, raise_stop)
    signal.signal(signal.SIGHUP, raise_stop)


class NotInTime(Failure):
    """What wait_for waited for did not come within its bound."""


def wait_for(what, condition, timeout=30):
    """Polls `condition` until it answers something true, for at most
    `timeout` seconds: its answer, or NotInTime."""
    deadline = time.monotonic() + timeout
    delay = 0.05
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise NotInTime(f"{what}: not within {timeout} s")
        time.sleep(delay)
        delay = min(delay * 2, 0.5)


def die_with_parent():
    """Runs in ipmi_sim's child process before exec: the kernel sends it
    SIGKILL when this process dies, even by SIGKILL."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Layout:
    """Where the pieces are in a build tree."""

    def __init__(self, build):
        build = Path(build).resolve()
        self.build = build
        self.module = build / "ipmi" / "ipmi_sim_vesmora.so"
        self.bench_module = build / "ipmi" / "ipmi_sim_vesmora_bench.so"
        self.library = build / "src" / "libvesmora.so.1"
        self.sim = build / "sim" / "libvesmora_sim.so"
        self.tool = build / "tools" / "vesmora"
        self.linux_drivers = [build / "linux" / f"libvesmora_linux_{family}.so"
                              for family in ("i2c", "gpio", "fan", "peci")]
        for path in (self.module, self.library, self.sim, self.tool):
            if not path.exists():
                raise Failure(f"{path} is missing: build {build} first (scripts/ipmi.sh does)")

    def config(self, board, name):
        """A file of the board's configuration in the source tree (lan.conf)."""
        return SOURCE / board / name

    def emu(self, board):
        """The board's emulator commands, which the build writes from its bmc.toml."""
        return self.build / "ipmi" / board / "bmc.emu"

    def sdrs(self, board):
        """The board's compiled SDRs."""
        return self.build / "ipmi" / board / "sdr.20.main"


def free_udp_port():
    """A UDP port on 127.0.0.1 that nobody holds now."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def free_tcp_port():
    """A TCP port on 127.0.0.1 that nobody holds now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def socket_inodes(pid):
    inodes = set()
    for fd in Path(f"/proc/{pid}/fd").iterdir():
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def internet_sockets():
    """Every IPv4 and IPv6 socket of the machine: (inode, protocol,
    address, port)."""
    found = []
    for protocol in ("udp", "udp6", "tcp", "tcp6"):
        try:
            lines = Path(f"/proc/net/{protocol}").read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            address, port = fields[1].split(":")
            found.append((fields[9], protocol, address, int(port, 16)))
    return found


def is_loopback(protocol, address):
    """/proc/net's hex form: IPv4 127.0.0.0/8, IPv6 ::1."""
    if protocol.endswith("6"):
        return address == "00000000000000000000000001000000"
    return address[6:8] == "7F"  # the first byte, stored last on a little-endian machine


class IpmiSim:
    """One ipmi_sim with the module, for the length of a `with` block."""

    def __init__(self, layout, board="sim", module_options="", users=(), work=None, emu=None,
                 drivers=None, with_module=True, more_modules=(), command=None, env=None,
                 serial=False, sdrs=None):
        """emu, sdrs: the emulator commands and the compiled SDRs to use in
        place of the board's; drivers: the driver libraries' paths (default:
        the simulated board, with this run's state file); with_module=False:
        ipmi_sim alone; more_modules: (path, options) loaded after the
        module; command: an emulator command ipmi_sim runs after the
        board's (-x); env: more environment for ipmi_sim; serial: the system
        interface on a TCP port of 127.0.0.1 too (serial_port), in the VM
        codec."""
        self.layout = layout
        self.board = board
        self.emu = Path(emu) if emu else layout.emu(board)
        self.sdrs = Path(sdrs) if sdrs else layout.sdrs(board)
        self.drivers = drivers
        self.with_module = with_module
        self.more_modules = list(more_modules)
        self.command = command
        self.env = dict(env or {})
        self.module_options = module_options
        self.extra_users = list(users)  # (name, privilege)
        self.serial = serial
        self.parent = work
        self.process = None
        self.directory = None
        self.port = None
        self.serial_port = None
        # How the last ipmi_sim ended: its exit status, and whether it had
        # ended by itself before it was stopped.
        self.exit_status = None
        self.ended_by_itself = False
        self.passwords = {}

    # ---- setting up -------------------------------------------------------

    def _module_options(self):
        """The runner's drivers=, state= and library=, then the caller's
        options; an option that the caller or the board's template gives is
        not given twice (the module refuses a repeated option)."""
        template = self.layout.config(self.board, "lan.conf").read_text()
        loadlib = next((l for l in template.splitlines() if l.startswith("loadlib ")), "")
        given = {word.strip('"').split("=", 1)[0] for word in (self.module_options + " " + loadlib).split()}
        if self.drivers is not None:
            ours = [f"drivers={','.join(str(d) for d in self.drivers)}"]
        else:
            ours = [f"drivers={self.layout.sim}", f"state={self.state}"]
        ours.append(f"library={self.layout.library}")
        ours = [word for word in ours if word.split("=", 1)[0] not in given]
        return " ".join(ours + [self.module_options]).strip()

    def _lan_conf(self, port, serial_port=None):
        options = self._module_options()
        text = self.layout.config(self.board, "lan.conf").read_text()
        if not self.with_module:
            text = "".join(l for l in text.splitlines(True) if not l.startswith("loadlib "))
        for path, module_options in self.more_modules:
            text += f'loadlib "{path}" "{module_options}"\n'

        for word, value in (("MODULE", self.layout.module), ("MODULE_OPTIONS", options),
                            ("PORT", port), ("USER", "admin"), ("PASSWORD", self.passwords["admin"])):
            text = text.replace(f"@{word}@", str(value))
        for number, (name, privilege) in enumerate(self.extra_users, start=3):
            text += f'user {number} true "{name}" "{self.passwords[name]}" {privilege} 10\n'
        if serial_port is not None:
            # The system interface, reported as KCS: one connection at a
            # time, as QEMU's ipmi-bmc-extern makes it, sessionless.
            text += f"serial kcs 127.0.0.1 {serial_port} codec VM\n"
        return text

    def _write_private(self, path, text):
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as f:
            f.write(text)

    def start(self):
        self.directory = Path(tempfile.mkdtemp(prefix="vesmora-ipmi-", dir=self.parent))
        self.state = self.directory / "board-state.json"
        self.log = self.directory / "ipmi_sim.log"
        # 16 hexadecimal digits: ipmi_sim takes passwords of up to 20 bytes.
        for name in ["admin"] + [name for name, _ in self.extra_users]:
            self.passwords[name] = secrets.token_hex(8)
        sdr_dir = self.directory / "state" / "ipmi_sim" / self._bmc_name()
        sdr_dir.mkdir(parents=True)
        shutil.copyfile(self.sdrs, sdr_dir / "sdr.20.main")
        last = None
        for _attempt in range(5):
            try:
                self._launch(free_udp_port(), free_tcp_port() if self.serial else None)
                return self
            except PortTaken as taken:
                last = taken
                self._stop_process()
        raise Failure(f"no free port on 127.0.0.1 after 5 tries: {last}")

    def _bmc_name(self):
        for line in self.layout.config(self.board, "lan.conf").read_text().splitlines():
            words = line.split()
            if len(words) == 2 and words[0] == "name":
                return words[1].strip('"')
        raise Failure(f"{self.layout.config(self.board, 'lan.conf')} names no BMC")

    def _launch(self, port, serial_port=None):
        self.port, self.serial_port = port, serial_port
        conf = self.directory / "lan.conf"
        conf.unlink(missing_ok=True)
        self._write_private(conf, self._lan_conf(port, serial_port))
        log = open(self.log, "ab")
        launched_at = log.tell()  # where this try's output starts in the log
        # Standard input stays an open pipe: ipmi_sim reads emulator commands
        # there and ends when it closes.
        self.process = subprocess.Popen(
            ["ipmi_sim", "-c", str(conf), "-f", str(self.emu), "-s", str(self.directory / "state")]
            + (["-x", self.command] if self.command else []),
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, cwd=self.directory,
            env={**os.environ, **self.env},
            start_new_session=True, preexec_fn=die_with_parent)
        log.close()
        self._wait_ready(launched_at)

    def _wait_ready(self, launched_at=0):
        """Until ipmi_sim answers, for at most START_TIMEOUT seconds."""
        try:
            wait_for("ipmi_sim's first answer", lambda: self._answers(launched_at), START_TIMEOUT)
        except NotInTime:
            raise Failure(f"ipmi_sim did not answer within {START_TIMEOUT} s:\n{self.log_text()}") from None

    def _answers(self, launched_at):
        """Whether ipmi_sim, started at `launched_at` of its log, listens on
        its ports alone and answers mc info; Failure when it has ended,
        PortTaken when a port it was given is taken or shared."""
        if self.process.poll() is not None:
            if b"Unable to bind to serial TCP port" in self.log.read_bytes()[launched_at:]:
                raise PortTaken(f"TCP port {self.serial_port} is taken")
            raise Failure(f"ipmi_sim exited with status {self.process.returncode}:\n{self.log_text()}")
        ours = self.sockets()
        # The serial listener is made before the LAN answers; it is asked
        # for all the same, so that a client never finds it missing.
        if not ours or (self.serial_port is not None and
                        not any(s[1] == "tcp" and s[3] == self.serial_port for s in ours)):
            return False
        # ipmi_sim binds with SO_REUSEADDR, so a second binder of the port
        # would share its datagrams instead of failing.
        if any(s[3] == self.port and s[0] not in {inode for inode, *_ in ours} for s in internet_sockets()):
            raise PortTaken(f"port {self.port} is held by another socket too")
        return self.ipmitool("mc", "info", check=False, timeout=10, retries=0).returncode == 0

    def sockets(self):
        """ipmi_sim's IPv4 and IPv6 sockets: (inode, protocol, address, port)."""
        inodes = socket_inodes(self.process.pid)
        return [s for s in internet_sockets() if s[0] in inodes]

    # ---- using it -----------------------------------------------------------

    def ipmitool_command(self, user="admin"):
        """ipmitool's command line for this BMC (the password goes in
        IPMI_PASSWORD); cipher suite 3: HMAC-SHA1, HMAC-SHA1-96, AES-CBC-128."""
        return ["ipmitool", "-I", "lanplus", "-C", "3", "-H", "127.0.0.1", "-p", str(self.port),
                "-U", user, "-E"]

    def ipmitool(self, *arguments, user="admin", check=True, timeout=COMMAND_TIMEOUT, retries=None):
        command = self.ipmitool_command(user)
        if retries is not None:
            command += ["-R", str(retries + 1), "-N", "2"]
        result = subprocess.run(command + list(arguments), capture_output=True, text=True,
                                timeout=timeout, env={**os.environ, "IPMI_PASSWORD": self.passwords[user]})
        if check and result.returncode != 0:
            raise Failure(f"ipmitool {' '.join(arguments)}: exit {result.returncode}\n"
                          f"{result.stdout}{result.stderr}")
        return result

    def freeipmi_command(self, tool, user="admin", privilege="ADMINISTRATOR"):
        """A FreeIPMI tool's command line for this BMC, as `user` at
        `privilege` (ipmitool's names): IPMI 2.0, cipher suite 3, the
        password in a configuration file of the run's; a tool that caches
        the SDRs keeps its cache in the run's directory, not the user's
        home (a file per host and port, which each run's port would add)."""
        config = self.directory / f"freeipmi-{user}.conf"
        if not config.exists():
            self._write_private(config, f"username {user}\npassword {self.passwords[user]}\n")
        cache = ["--sdr-cache-directory", str(self.directory)] if tool in SDR_CACHING_TOOLS else []
        return [tool, "--config-file", str(config), "-h", f"127.0.0.1:{self.port}", "-D", "LAN_2_0",
                "-I", "3", "-l", FREEIPMI_PRIVILEGE[privilege]] + cache

    def freeipmi(self, tool, *arguments, user="admin", privilege="ADMINISTRATOR", check=True,
                 timeout=COMMAND_TIMEOUT):
        result = subprocess.run(self.freeipmi_command(tool, user, privilege) + list(arguments),
                                capture_output=True, text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise Failure(f"{tool} {' '.join(arguments)}: exit {result.returncode}\n"
                          f"{result.stdout}{result.stderr}")
        return result

    def vesmora(self, *arguments, check=True):
        """The tool on this ipmi_sim's simulated board (its state file)."""
        result = subprocess.run([str(self.layout.tool), "--state", str(self.state)] + list(arguments),
                                capture_output=True, text=True, timeout=COMMAND_TIMEOUT)
        if check and result.returncode != 0:
            raise Failure(f"vesmora {' '.join(arguments)}: exit {result.returncode}\n{result.stderr}")
        return result

    def log_text(self):
        try:
            return self.log.read_text(errors="replace")
        except OSError:
            return ""

    # ---- ending ---------------------------------------------------------------

    def _stop_process(self):
        """Ends ipmi_sim by its PID: SIGTERM, then SIGKILL after 5 s."""
        process, self.process = self.process, None
        if process is None:
            return
        self.ended_by_itself = process.poll() is not None
        if not self.ended_by_itself:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.exit_status = process.returncode
        if process.stdin:
            process.stdin.close()

    def stop(self, keep_log=None):
        """Stops ipmi_sim and removes its directory; keep_log: a path its
        log is copied to first, once ipmi_sim has ended."""
        self._stop_process()
        if keep_log is not None and self.directory is not None and self.log.exists():
            shutil.copyfile(self.log, keep_log)
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None

    def __enter__(self):
        try:
            return self.start()
        except BaseException:
            self.stop()
            raise

    def __exit__(self, *_exception):
        self.stop()


class PortTaken(Exception):
    pass


# ---- the command line ------------------------------------------------------------


def show(command, output):
    print(f"$ {command}")
    if output.strip():
        print(output.rstrip("\n"))
    print()


def demo(sim):
    shown = " ".join(sim.ipmitool_command()[:-1]) + " -E"
    for arguments in (["sdr", "list"], ["sensor", "list"]):
        show(f"{shown} {' '.join(arguments)}", sim.ipmitool(*arguments).stdout)
    speed = 4550 if "4550 RPM" not in sim.ipmitool("sdr", "get", "CPU Fan").stdout else 6000
    show(f"vesmora fan set 0 {speed}", sim.vesmora("fan", "set", "0", str(speed)).stdout)
    line = wait_for("the new fan speed in the next reading", lambda: next(
        (l for l in sim.ipmitool("sdr", "list").stdout.splitlines()
         if l.startswith("CPU Fan") and f"{speed} RPM" in l), None))
    show(f"{shown} sdr list   # at the next poll", line)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(SOURCE.parent / "build" / "default"),
                        help="the build directory (default: build/default)")
    parser.add_argument("mode", nargs="?", choices=("demo", "serve"), default="demo")
    return parser.parse_args()


def main():
    args = parse_arguments()
    stop_on_signals()
    try:
        with IpmiSim(Layout(args.build)) as sim:
            print(f"ipmi_sim (PID {sim.process.pid}) serves the simulated board on 127.0.0.1 "
                  f"port {sim.port}\n")
            if args.mode == "demo":
                demo(sim)
            else:
                print("Connect with, for instance:\n"
                      f"  IPMI_PASSWORD={sim.passwords['admin']} {' '.join(sim.ipmitool_command())} sdr list\n"
                      f"  {sim.layout.tool} --state {sim.state} fan set 0 6000\n"
                      "The password was made for this run. Ctrl-C stops ipmi_sim.", flush=True)
                while sim.process.poll() is None:
                    time.sleep(1)
                raise Failure(f"ipmi_sim exited with status {sim.process.returncode}")
            print(f"stopping ipmi_sim (PID {sim.process.pid})")
    except (KeyboardInterrupt, Stop) as reason:
        print(f"interrupted ({str(reason) or 'SIGINT'}): ipmi_sim stopped", file=sys.stderr)
        return 130
    except Failure as error:
        print(f"ipmi_sim_run: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
