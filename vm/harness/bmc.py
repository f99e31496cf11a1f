"""The BMC of a machine whose guest reaches it in-band: ipmi_sim with
libvesmora's module on a throwaway simulated board, run on the workstation
through ipmi/ipmi_sim_run.py (a private directory, a password made for the
run, loopback only, stopped by its PID), started before QEMU so that it
listens when QEMU connects, and its log kept beside the console's."""

import os
import subprocess
import sys
from pathlib import Path

from . import ROOT, Failure, configure_if_missing, log

sys.path.insert(0, str(ROOT / "ipmi"))
import ipmi_sim_run  # noqa: E402

# What ipmi_sim_run needs of the workstation build (ipmi/CMakeLists.txt).
TARGETS = ("vesmora_ipmi_run",)

LOG_TAIL = 20  # lines of ipmi_sim's log shown after a failure
TCP_ESTABLISHED = "01"  # a connection's state in /proc/net/tcp


def build(preset):
    """The workstation build with the module, configured with it when missing."""
    directory = configure_if_missing(preset, env={"VESMORA_BUILD_IPMI": "ON"},
                                     what=" with the ipmi_sim module")
    log(f"building the ipmi_sim module and the tool in build/{preset}")
    result = subprocess.run(["cmake", "--build", "--preset", preset, "--target", *TARGETS],
                            cwd=ROOT, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"building {' '.join(TARGETS)} in build/{preset} failed (a build "
                      f"configured with VESMORA_BUILD_IPMI=OFF has no module):\n"
                      f"{result.stdout[-2000:]}{result.stderr[-2000:]}")
    try:
        return ipmi_sim_run.Layout(directory)
    except ipmi_sim_run.Failure as error:
        raise Failure(str(error)) from None


class WorkstationBmc:
    """ipmi_sim for the length of a `with` block: its system interface's
    port for QEMU, the tool on its board for the guest's requests, and, on
    the way out, its log in work/ipmi_sim.log, its end judged."""

    def __init__(self, machine, work, results):
        self.machine, self.results = machine, results
        self.log_path = work / "ipmi_sim.log"
        self.sim = None
        self.pid = None
        self.failed_before = len(results.failed)

    def __enter__(self):
        layout = build(self.machine.bmc.preset)
        self.sim = ipmi_sim_run.IpmiSim(layout, board=self.machine.bmc.board, serial=True)
        try:
            self.sim.start()
        except BaseException as error:
            self.sim.stop(keep_log=self.log_path)
            if isinstance(error, ipmi_sim_run.Failure):
                raise Failure(f"ipmi_sim did not start: {error}") from None
            raise
        self.pid = self.sim.process.pid
        log(f"{self.machine.name}: ipmi_sim (PID {self.pid}) serves the simulated board, "
            f"its system interface on 127.0.0.1:{self.sim.serial_port}")
        return self

    @property
    def port(self):
        return self.sim.serial_port

    def connected(self):
        """Whether ipmi_sim holds a connection on its system interface's port
        (QEMU's, the only one it accepts)."""
        inodes = ipmi_sim_run.socket_inodes(self.pid)
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            local_port = int(fields[1].split(":")[1], 16)
            if fields[9] in inodes and local_port == self.port and fields[3] == TCP_ESTABLISHED:
                return True
        return False

    def exit_status(self):
        """ipmi_sim's exit status once it has ended by itself, while the
        harness has not yet stopped it; else None."""
        return self.sim.process.poll() if self.sim.process else None

    def vesmora(self, arguments):
        """The tool on this run's board: its output on one line, or Failure
        with its exit status and message."""
        try:
            result = self.sim.vesmora(*arguments, check=False)
        except subprocess.TimeoutExpired:
            raise Failure(f"vesmora {' '.join(arguments)}: no end in "
                          f"{ipmi_sim_run.COMMAND_TIMEOUT} s") from None
        if result.returncode != 0:
            raise Failure(f"exit {result.returncode}: {result.stderr.strip()}")
        return " ".join(result.stdout.split())

    def __exit__(self, *exception):
        name = self.machine.name
        failed = len(self.results.failed) > self.failed_before or exception[0] is not None
        diagnosis = self.diagnose() if failed and self.exit_status() is None else ""
        self.sim.stop(keep_log=self.log_path)
        where = os.path.relpath(self.log_path)
        if self.sim.ended_by_itself:
            self.results.add(False, f"{name} ipmi_sim (PID {self.pid}) ended during the run with "
                                    f"status {self.sim.exit_status}; its log: {where}")
            failed = True
        log(f"{name}: ipmi_sim (PID {self.pid}) stopped, status {self.sim.exit_status}; "
            f"its log in {where}")
        if failed:
            print(f"--- {name}: ipmi_sim's last lines{diagnosis}", flush=True)
            lines = [l for l in self.log_path.read_text(errors="replace").splitlines() if l.strip()]
            for line in lines[-LOG_TAIL:]:
                print(f"    {line}")
            print("---", flush=True)
        return False

    def diagnose(self):
        """After a failure, while ipmi_sim still runs: whether it still
        answers over the LAN, and where it waits."""
        try:
            answers = self.sim.ipmitool("mc", "info", check=False, timeout=10,
                                        retries=0).returncode == 0
        except subprocess.TimeoutExpired:
            answers = False
        try:
            wchan = Path(f"/proc/{self.pid}/wchan").read_text().strip() or "running"
        except OSError:
            wchan = "?"
        return (f" (still running, waiting in {wchan}; "
                f"{'answers' if answers else 'does not answer'} over the LAN)")
