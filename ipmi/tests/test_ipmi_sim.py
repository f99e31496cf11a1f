"""ipmi_sim with libvesmora's module on the simulated board, asked with
ipmitool (and openipmicmd, which shows the data of a failed answer).

Each test starts its own ipmi_sim on a free port of 127.0.0.1, with its own
simulated board state, through ipmi/ipmi_sim_run.py, and checks afterwards
that it is gone. Every wait for a poll is bounded and ends as soon as what it
waits for holds. Run by CTest (label ipmi) with VESMORA_IPMI_BUILD set to the
build directory.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "ipmi"))
import ipmi_sim_run as run  # noqa: E402

BUILD = Path(os.environ.get("VESMORA_IPMI_BUILD", SOURCE / "build" / "default"))
WORK = Path(os.environ.get("VESMORA_IPMI_WORK", tempfile.gettempdir()))
POLL_WAIT = 30  # seconds: many poll periods (1 s), for a slow or busy machine


def alive(pid):
    """Whether the process exists and has not ended (a zombie has)."""
    try:
        status = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return status.rsplit(")", 1)[1].split()[0] != "Z"


class SimBoardTest(unittest.TestCase):
    """A fresh ipmi_sim with the module on a fresh simulated board."""

    module_options = ""
    users = ()

    def setUp(self):
        WORK.mkdir(parents=True, exist_ok=True)
        self.sim = run.IpmiSim(run.Layout(BUILD), module_options=self.module_options, users=self.users,
                               work=WORK)
        self.addCleanup(self.stopped)
        self.sim.start()
        self.pid = self.sim.process.pid

    def stopped(self):
        pid = getattr(self, "pid", None)
        log = self.sim.log_text()
        self.sim.stop()
        if pid is not None:
            self.assertFalse(alive(pid), f"ipmi_sim (PID {pid}) is still running")
        self.log = log

    # ---- asking ----------------------------------------------------------------

    def sdr(self, command="list"):
        """ipmitool sdr list (or elist): each sensor's fields after its name."""
        lines = self.sim.ipmitool("sdr", command).stdout.splitlines()
        return {l.split("|")[0].strip(): [f.strip() for f in l.split("|")[1:]] for l in lines if "|" in l}

    def reading(self, name):
        return self.sdr()[name][0]

    def wait_reading(self, name, expected):
        return run.wait_for(f"{name} reading {expected}", lambda: self.reading(name) == expected, POLL_WAIT)

    def tool(self, *arguments):
        return self.sim.vesmora(*arguments).stdout.strip()

    def raw(self, command, *data, user="admin", privilege=None):
        """ipmitool raw on the module's network function: (exit, output)."""
        options = ["-L", privilege] if privilege else []
        result = self.sim.ipmitool(*options, "raw", "0x36", f"0x{command:02x}", *[f"0x{b:02x}" for b in data],
                                   user=user, check=False)
        return result.returncode, result.stdout.strip() + result.stderr.strip()

    def answer(self, command, *data):
        """The whole answer, completion code first, as openipmicmd shows it
        (ipmitool raw drops the data after a completion code other than 0)."""
        request = " ".join(f"{b:02x}" for b in (0x36, command) + data)
        result = subprocess.run(
            ["openipmicmd", "-k", f"0f 00 {request}", "lan", "-U", "admin", "-P", self.sim.passwords["admin"],
             "-p", str(self.sim.port), "127.0.0.1"],
            capture_output=True, text=True, timeout=run.COMMAND_TIMEOUT)
        # "0f 37 00 20 ff 01": address, network function, LUN, command, answer
        match = re.search(r"^0f 37 00 [0-9a-f]{2} ((?:[0-9a-f]{2} ?)+)$", result.stdout, re.M)
        self.assertIsNotNone(match, result.stdout + result.stderr)
        return [int(b, 16) for b in match.group(1).split()]


class Readings(SimBoardTest):
    def test_each_reading_equals_what_the_tool_reads(self):
        sdr = self.sdr()
        high, low = (int(b, 16) for b in self.tool("i2c", "transfer", "1", "0x48", "--write", "0", "--read", "2").split())
        inlet = ((high << 8 | low) ^ 0x8000) - 0x8000  # the LM75's 16 bits, two's complement, 1/256 C
        self.assertEqual(["%.2f degrees C" % (inlet / 256), "ok"], sdr["Inlet Temp"])
        self.assertEqual(re.sub(" (°C|C)$", " degrees C", self.tool("peci", "temp")), sdr["CPU Temp"][0])
        self.assertEqual(f"{self.tool('fan', 'get', '0')} RPM", sdr["CPU Fan"][0])
        # The rear fan's tachometer is broken: the tool's read fails, the
        # sensor is unavailable rather than showing any number.
        self.assertEqual(1, self.sim.vesmora("fan", "get", "2", check=False).returncode)
        self.assertEqual(["disabled", "ns"], sdr["Rear Fan"])
        intrusion = self.sdr("elist")["Intrusion"][-1]
        self.assertEqual("0", self.tool("gpio", "get", "CHASSIS_INTRUSION"))
        self.assertNotIn("intrusion", intrusion)

    def test_a_change_made_with_the_tool_is_seen_by_the_next_reading(self):
        for speed in ("4550", "12000"):
            self.tool("fan", "set", "0", speed)
            self.wait_reading("CPU Fan", f"{speed} RPM")
        # A low polarity inverts the input the board drives (0): it reads 1.
        self.tool("gpio", "set", "CHASSIS_INTRUSION", "low", "--polarity")
        self.assertEqual("1", self.tool("gpio", "get", "CHASSIS_INTRUSION"))
        run.wait_for("the intrusion asserted", lambda: "General Chassis intrusion" in self.sdr("elist")["Intrusion"][-1],
                     POLL_WAIT)


class DeviceFailure(SimBoardTest):
    def test_a_failed_device_reads_unavailable_and_recovers(self):
        board = json.loads((SOURCE / "sim" / "default-board.json").read_text())
        default = WORK / f"default-board-{os.getpid()}.json"
        without_lm75 = WORK / f"board-without-lm75-{os.getpid()}.json"
        default.write_text(json.dumps(board))
        board["i2c"] = [bus for bus in board["i2c"] if bus["bus"] != 1]
        without_lm75.write_text(json.dumps(board))
        self.addCleanup(default.unlink)
        self.addCleanup(without_lm75.unlink)

        self.assertEqual("27.50 degrees C", self.reading("Inlet Temp"))
        # The LM75 is gone: the next poll marks its sensor unavailable. The
        # new board's fans start unconnected; the module connects fan 0 again.
        self.tool("board", "reset", "--board", str(without_lm75))
        run.wait_for("Inlet Temp unavailable", lambda: self.sdr()["Inlet Temp"] == ["disabled", "ns"], POLL_WAIT)
        self.assertIn("sensor 1 (vesmora_i2c bus=1 addr=0x48 reg=0 word msb-first signed div=128 "
                      "format=2s_complement): unavailable: i2c_write_read failed (status 1)", self.sim.log_text())
        self.assertEqual("45.50 degrees C", self.reading("CPU Temp"))

        self.tool("board", "reset", "--board", str(default))
        self.wait_reading("Inlet Temp", "27.50 degrees C")
        self.assertIn("(status 1)", self.sim.log_text())
        self.assertIn("format=2s_complement): available again", self.sim.log_text())
        # Fan 0 is connected again by the module's next poll.
        run.wait_for("fan 0 connected", lambda: self.sim.vesmora("fan", "set", "0", "3000", check=False).returncode == 0,
                     POLL_WAIT)
        self.wait_reading("CPU Fan", "3000 RPM")


class Chassis(SimBoardTest):
    # A long reset pulse, so that the pin is seen asserted after the command.
    module_options = "reset-ms=5000"

    def power(self, *arguments):
        return self.sim.ipmitool("chassis", "power", *arguments).stdout.strip()

    def test_power_on_and_off_drive_the_pin(self):
        self.assertEqual("0", self.tool("gpio", "get", "HOST_POWER"))
        self.assertEqual("Chassis Power is off", self.power("status"))
        self.power("on")
        self.assertEqual("1", self.tool("gpio", "get", "HOST_POWER"))
        self.assertEqual("Chassis Power is on", self.power("status"))
        self.power("off")
        self.assertEqual("0", self.tool("gpio", "get", "HOST_POWER"))
        self.assertEqual("Chassis Power is off", self.power("status"))
        # A power cycle: off now, on again a second later (ipmi_sim's timer).
        self.power("on")
        self.power("cycle")
        run.wait_for("power on after the cycle", lambda: self.power("status") == "Chassis Power is on", POLL_WAIT)

    def test_reset_pulses_its_pin(self):
        self.power("reset")
        self.assertEqual("1", self.tool("gpio", "get", "HOST_RESET"))
        run.wait_for("reset released", lambda: self.tool("gpio", "get", "HOST_RESET") == "0", POLL_WAIT)


class OemCommands(SimBoardTest):
    users = [("operator", "operator")]

    def state(self):
        return self.sim.state.read_bytes()

    def test_reads_answer_what_the_tool_reads(self):
        self.tool("fan", "set", "0", "4550")
        cases = [
            ((0x20, 0, 0x50, 0x10), self.tool("i2c", "get", "0", "0x50", "0x10")),
            ((0x20, 1, 0x48, 1), self.tool("i2c", "get", "1", "0x48", "1")),
            ((0x10, 0, 1), self.tool("gpio", "get", "0", "--direction")),
            ((0x10, 1, 2), self.tool("gpio", "get", "1", "--polarity")),
            ((0x10, 6, 0), self.tool("gpio", "get", "POWER_BUTTON")),
            ((0x03, 0), self.tool("fan", "get", "0")),
            ((0x30, 0x30), str(round(json.loads(self.tool("--json", "peci", "temp"))["temperature_c"] * 64))),
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                status, output = self.raw(*request)
                self.assertEqual(0, status, output)
                data = [int(b, 16) for b in output.split()]
                value = data[0] if len(data) == 1 else data[0] | data[1] << 8
                self.assertEqual(int(expected, 0), value)

    def test_writes_change_the_board(self):
        cases = [
            ((0x21, 0, 0x50, 0x20, 0xa5), ("i2c", "get", "0", "0x50", "0x20"), "0xa5"),
            ((0x11, 0, 0, 1), ("gpio", "get", "POWER_LED"), "1"),
            ((0x11, 2, 1, 1), ("gpio", "get", "2", "--direction"), "1"),
            ((0x02, 0, 0x70, 0x17, 0, 0), ("fan", "get", "0"), "6000"),
        ]
        for request, read, expected in cases:
            with self.subTest(request=request):
                self.assertEqual((0, ""), self.raw(*request))
                self.assertEqual(expected, self.tool(*read))

    def test_refused_requests_answer_their_code_and_change_nothing(self):
        cases = [
            ((0x11, 0, 0, 2), "0xc9"),  # a level is 0 or 1
            ((0x11, 0, 3, 1), "0xcc"),  # no property 3
            ((0x21, 0, 0x80, 0x20, 0x5a), "0xc9"),  # an address above 0x7f
            ((0x02, 0, 0, 0, 0, 0x80), "0xc9"),  # a speed above 2147483647
            ((0x21, 0, 0x50, 0x20), "0xc7"),  # one byte short
            ((0x11, 0, 0, 1, 0), "0xc7"),  # one byte too many
            ((0x7f,), "0xc1"),  # no such command
        ]
        for request, code in cases:
            with self.subTest(request=request):
                before = self.state()
                status, output = self.raw(*request)
                self.assertNotEqual(0, status)
                self.assertIn(f"rsp={code}", output)
                self.assertEqual(before, self.state())

    def test_a_failed_call_answers_unspecified_with_the_library_status(self):
        cases = [
            ((0x20, 0, 0x51, 0), [0xff, 1]),  # nothing at 0x51: a NACK
            ((0x11, 6, 0, 1), [0xff, 2]),  # an input's level: a failed write
            ((0x03, 2), [0xff, 1]),  # the broken tachometer
            ((0x30, 0x31), [0xff, 1]),  # no CPU at 0x31
        ]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(expected, self.answer(*request))

    def test_writes_need_the_administrator(self):
        before = self.state()
        status, output = self.raw(0x11, 0, 0, 1, user="operator", privilege="OPERATOR")
        self.assertNotEqual(0, status)
        self.assertIn("rsp=0xd4", output)  # insufficient privilege
        self.assertEqual(before, self.state())
        self.assertEqual("0", self.tool("gpio", "get", "POWER_LED"))
        # The sensors themselves need no more than user privilege.
        reading = self.sim.ipmitool("-L", "USER", "sdr", "list", user="operator").stdout
        self.assertIn("CPU Temp         | 45.50 degrees C", reading)


class Configuration(unittest.TestCase):
    """What the module says of options it cannot use."""

    def test_a_bad_module_option_stops_ipmi_sim_with_its_reason(self):
        layout = run.Layout(BUILD)
        cases = [
            ("power-pin=300", "option power-pin=300: a pin is 0 to 255"),
            ("reset-ms=0", "option reset-ms=0: 1 to 60000 ms"),
            ("frobnicate=1", "option frobnicate=1: unknown"),
            ("drivers=/nonexistent/libdriver.so", "cannot load driver library /nonexistent/libdriver.so"),
            (f"library={layout.sim}", f"{layout.sim} does not export EnDisI2CBusFlag"),
        ]
        for options, reason in cases:
            with self.subTest(options=options):
                with self.assertRaises(run.Failure) as failed:
                    with run.IpmiSim(layout, module_options=options, work=WORK):
                        pass
                self.assertIn(f"vesmora: {reason}", str(failed.exception))

    def test_a_bad_sensor_is_named_and_the_others_serve(self):
        # ipmi_sim stops reading its emulator commands at the first that
        # fails: each bad line comes last, after the BMC is enabled.
        good = (SOURCE / "ipmi" / "sim" / "bmc.emu").read_text()
        cases = [
            ("vesmora_i2c bus=1 addr=0x48 reg=0 bogus=1", "unknown option bogus=1"),
            ("vesmora_i2c bus=256 addr=0x48 reg=0", "bad value in bus=256"),
            ("vesmora_i2c bus=1 addr=0x48", "vesmora_i2c needs bus=, addr= and reg="),
            ("vesmora_fan fan=0 connect=0", "bad value in connect=0"),
            ("vesmora_gpio pin=4 offset=15", "bad value in offset=15"),
        ]
        emu = WORK / f"bad-sensor-{os.getpid()}.emu"
        self.addCleanup(emu.unlink, missing_ok=True)
        for line, reason in cases:
            with self.subTest(line=line):
                # Sensor 14 has no SDR: ipmi_sim never turns its scanning on.
                emu.write_text(good + "sensor_add 0x20 0 14 0x01 0x01 poll 1000 vesmora_peci client=0x30\n"
                               f"sensor_add 0x20 0 10 0x01 0x01 poll 1000 {line}\n")
                with run.IpmiSim(run.Layout(BUILD), emu=emu, work=WORK) as sim:
                    self.assertIn("CPU Temp         | 45.50 degrees C", sim.ipmitool("sdr", "list").stdout)
                    run.wait_for("the warnings", lambda: "is never polled" in sim.log_text(), POLL_WAIT)
                    log = sim.log_text()
                self.assertIn(f"Error initializing sensor handler: {reason}", log)
                self.assertIn("sensor 14 (vesmora_peci client=0x30) is never polled", log)


class Process(unittest.TestCase):
    """ipmi_sim on loopback only, and stopped by its PID however the runner
    ends."""

    def layout(self):
        return run.Layout(BUILD)

    def test_loopback_only_and_stopped_by_pid(self):
        sim = run.IpmiSim(self.layout(), work=WORK)
        with sim:
            pid = sim.process.pid
            sockets = sim.sockets()
            self.assertTrue(sockets)
            for _inode, protocol, address, port in sockets:
                self.assertTrue(run.is_loopback(protocol, address), (protocol, address, port))
            self.assertEqual({sim.port}, {port for *_, port in sockets})
            directory = sim.directory
            self.assertEqual(0o700, directory.stat().st_mode & 0o777)
            self.assertEqual(0o600, (directory / "lan.conf").stat().st_mode & 0o777)
        self.assertFalse(alive(pid))
        self.assertFalse(directory.exists())

    def test_a_failure_inside_still_stops_it(self):
        sim = run.IpmiSim(self.layout(), work=WORK)
        with self.assertRaises(ZeroDivisionError):
            with sim:
                pid = sim.process.pid
                1 / 0
        self.assertFalse(alive(pid))

    def test_a_runner_ended_by_a_signal_stops_it(self):
        program = textwrap.dedent(f"""
            import sys, time
            sys.path.insert(0, {str(SOURCE / 'ipmi')!r})
            import ipmi_sim_run as run
            run.stop_on_signals()
            try:
                with run.IpmiSim(run.Layout({str(BUILD)!r}), work={str(WORK)!r}) as sim:
                    print(sim.process.pid, flush=True)
                    time.sleep(600)
            except (run.Stop, KeyboardInterrupt):
                sys.exit(3)
            """)
        for signum, status in ((signal.SIGTERM, 3), (signal.SIGINT, 3), (signal.SIGHUP, 3), (signal.SIGKILL, -9)):
            with self.subTest(signal=signum.name):
                runner = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, text=True)
                try:
                    pid = int(runner.stdout.readline())
                    self.assertTrue(alive(pid))
                    runner.send_signal(signum)
                    self.assertEqual(status, runner.wait(run.COMMAND_TIMEOUT))
                finally:
                    runner.kill()
                    runner.wait()
                    runner.stdout.close()
                # After SIGKILL the kernel ends ipmi_sim (its parent-death
                # signal), and init reaps it.
                run.wait_for(f"ipmi_sim (PID {pid}) gone", lambda: not alive(pid), POLL_WAIT)


if __name__ == "__main__":
    unittest.main()
