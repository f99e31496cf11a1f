"""ipmi_sim with libvesmora's module on the simulated board, asked with
ipmitool, with FreeIPMI's tools (the stricter client), and with openipmicmd
(which shows the data of a failed answer).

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
import socket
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
SLOW_MS = 2000  # the slow-device fixture's delay


def board_file(name, change):
    """A board file in WORK: the default board, changed by `change`."""
    board = json.loads((SOURCE / "sim" / "default-board.json").read_text())
    change(board)
    path = WORK / f"{name}-{os.getpid()}.json"
    path.write_text(json.dumps(board))
    return path


def unchanged(board):
    return board


def freeipmi_sensors(output):
    """ipmi-sensors' table: each sensor's (reading, units, event) by name."""
    rows = {}
    for line in output.splitlines():
        fields = [f.strip() for f in line.split("|")]
        if len(fields) == 6 and fields[0].isdigit():
            rows[fields[1]] = fields[3:]
    return rows


def fields(text):
    """A client's "name: value" lines: each value by its name, both
    stripped (the first colon divides them)."""
    return {k.strip(): v.strip() for k, v in (l.split(":", 1) for l in text.splitlines() if ":" in l)}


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

    def sensor_list(self):
        """ipmitool sensor list: each sensor's fields after its name."""
        lines = self.sim.ipmitool("sensor", "list").stdout.splitlines()
        return {l.split("|")[0].strip(): [f.strip() for f in l.split("|")[1:]] for l in lines if "|" in l}

    def reading(self, name):
        return self.sdr()[name][0]

    def wait_reading(self, name, expected):
        return run.wait_for(f"{name} reading {expected}", lambda: self.reading(name) == expected, POLL_WAIT)

    def tool(self, *arguments):
        return self.sim.vesmora(*arguments).stdout.strip()

    def use_board(self, name, change):
        """Replaces the running board with the default one changed by
        `change` (vesmora board reset --board)."""
        path = board_file(name, change)
        self.addCleanup(path.unlink, missing_ok=True)
        self.tool("board", "reset", "--board", str(path))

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
        # sensor's reading is unavailable rather than any number.
        self.assertEqual(1, self.sim.vesmora("fan", "get", "2", check=False).returncode)
        self.assertEqual(["no reading", "ns"], sdr["Rear Fan"])
        intrusion = self.sdr("elist")["Intrusion"][-1]
        self.assertEqual("0", self.tool("gpio", "get", "CHASSIS_INTRUSION"))
        self.assertNotIn("intrusion", intrusion)

    def test_freeipmi_reads_what_ipmitool_reads(self):
        self.tool("fan", "set", "0", "4550")
        self.wait_reading("CPU Fan", "4550 RPM")
        for _ in range(2):  # before and after a change of the board
            sdr = self.sdr()
            rows = freeipmi_sensors(self.sim.freeipmi("ipmi-sensors").stdout)
            self.assertEqual(set(sdr), set(rows))
            for name, (value, status) in sdr.items():
                reading, units, event = rows[name]
                with self.subTest(sensor=name, ipmitool=value, freeipmi=rows[name]):
                    if value in ("no reading", "disabled"):
                        self.assertEqual(("N/A", "N/A"), (reading, event))
                    elif value.startswith("0x"):  # discrete: no reading, its states
                        self.assertEqual("N/A", reading)
                        self.assertEqual(int(value, 16) == 0, event == "'OK'")
                    else:
                        self.assertEqual(float(value.split()[0]), float(reading))
                        self.assertEqual("'OK'", event)
            self.tool("fan", "set", "0", "6000")
            self.tool("gpio", "set", "CHASSIS_INTRUSION", "low", "--polarity")
            self.wait_reading("CPU Fan", "6000 RPM")
            run.wait_for("the intrusion asserted",
                         lambda: "General Chassis intrusion" in self.sdr("elist")["Intrusion"][-1], POLL_WAIT)
        self.assertIn("General Chassis Intrusion", freeipmi_sensors(self.sim.freeipmi("ipmi-sensors").stdout)
                      ["Intrusion"][2])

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
        self.assertEqual("27.50 degrees C", self.reading("Inlet Temp"))
        # The LM75 is gone: the next poll makes its reading unavailable. The
        # new board's fans start unconnected; the module connects fan 0 again.
        self.use_board("without-lm75", lambda b: b.update(i2c=[bus for bus in b["i2c"] if bus["bus"] != 1]))
        run.wait_for("Inlet Temp unavailable", lambda: self.sdr()["Inlet Temp"] == ["no reading", "ns"], POLL_WAIT)
        self.assertIn("sensor 1 (vesmora_i2c bus=1 addr=0x48 reg=0 word msb-first signed sub=-16384 div=128): "
                      "unavailable: i2c_write_read failed (status 1)", self.sim.log_text())
        # Every client shows it unavailable, with no state asserted.
        listed = self.sensor_list()["Inlet Temp"]
        self.assertEqual(["na", "degrees C", "na"], listed[:3])
        self.assertNotIn("27.5", self.sim.ipmitool("sensor", "reading", "Inlet Temp", check=False).stdout)
        self.assertEqual(["N/A", "C", "N/A"], freeipmi_sensors(self.sim.freeipmi("ipmi-sensors").stdout)["Inlet Temp"])
        answer = self.sim.ipmitool("raw", "0x04", "0x2d", "1").stdout.split()
        self.assertEqual("00", answer[0])  # no reading
        self.assertEqual(0x20, int(answer[1], 16) & 0x20)  # reading unavailable
        self.assertEqual(["00"], sorted(set(answer[2:])))  # no threshold state asserted
        self.assertEqual("45.50 degrees C", self.reading("CPU Temp"))

        self.use_board("default", unchanged)
        self.wait_reading("Inlet Temp", "27.50 degrees C")
        self.assertIn("sub=-16384 div=128): available again", self.sim.log_text())
        # Fan 0 is connected again by the module's next poll.
        run.wait_for("fan 0 connected", lambda: self.sim.vesmora("fan", "set", "0", "3000", check=False).returncode == 0,
                     POLL_WAIT)
        self.wait_reading("CPU Fan", "3000 RPM")

    def test_what_changed_while_a_sensor_was_unavailable_is_logged_when_it_returns(self):
        self.assertEqual("0x00", self.reading("Intrusion"))
        # A board of four pins: pin 4 (CHASSIS_INTRUSION) is gone, its read fails.
        self.use_board("four-pins", lambda b: b["gpio"].update(
            count=4, groups=[], pins=[p for p in b["gpio"]["pins"] if p["pin"] < 4]))
        run.wait_for("Intrusion unavailable", lambda: self.sdr()["Intrusion"] == ["Not Readable", "ns"], POLL_WAIT)
        self.assertEqual("N/A", freeipmi_sensors(self.sim.freeipmi("ipmi-sensors").stdout)["Intrusion"][2])
        # It returns with the chassis opened meanwhile: the assertion is logged.
        def opened(b):
            for pin in b["gpio"]["pins"]:
                if pin["name"] == "CHASSIS_INTRUSION":
                    pin["input"] = 1
        self.use_board("opened", opened)
        run.wait_for("the intrusion logged", lambda: "General Chassis intrusion | Asserted" in
                     self.sim.ipmitool("sel", "elist").stdout, POLL_WAIT)
        self.assertEqual("0x01", self.reading("Intrusion"))
        self.assertIn("General Chassis Intrusion", self.sim.freeipmi("ipmi-sel").stdout)


def sel_events(ipmitool_elist, freeipmi_verbose):
    """The threshold events of `ipmitool sel elist` and of `ipmi-sel -v
    --no-header-output`, each as (sensor, event, asserted): the two lists,
    in the SEL's order."""
    mine = []
    for line in ipmitool_elist.splitlines():
        fields = [f.strip() for f in line.split("|")]
        # "3 | 01/05/27 | 01:19:18 UTC | Fan CPU Fan | Lower Critical going low | Deasserted | Reading ..."
        if len(fields) >= 6 and "going" in fields[4]:
            sensor = fields[3].split(" ", 1)[1]  # after the sensor type's word
            mine.append((sensor, fields[4], fields[5] == "Asserted"))
    theirs = []
    for line in freeipmi_verbose.splitlines():
        fields = [f.strip() for f in line.split("|")]
        # "3 | Jan-05-2027 | 01:20:10 | CPU Fan | Fan | Deassertion Event | Lower Critical - going low ; ..."
        if len(fields) >= 7 and "going" in fields[6]:
            event = fields[6].split(" ; ")[0].replace(" - ", " ")
            theirs.append((fields[3], event, fields[5] == "Assertion Event"))
    return mine, theirs


class Thresholds(SimBoardTest):
    """Each threshold sensor of the shipped configuration crosses each of
    its thresholds and clears it again, driven with vesmora; ipmitool and
    FreeIPMI read the same events from the SEL. Where both fans are driven,
    the board's rear fan has a working tachometer."""

    # The SDRs' thresholds: lower non-recoverable, critical, non-critical,
    # then upper non-critical, critical, non-recoverable.
    THRESHOLDS = {
        "Inlet Temp": ["na", "0.000", "5.000", "40.000", "45.000", "na"],
        "CPU Temp": ["na", "5.000", "10.000", "85.000", "95.000", "na"],
        "CPU Fan": ["na", "500.000", "1000.000", "11000.000", "11500.000", "na"],
        "Rear Fan": ["na", "500.000", "1000.000", "8000.000", "8500.000", "na"],
    }
    LNC, LC = "Lower Non-critical going low", "Lower Critical going low"
    UNC, UC = "Upper Non-critical going high", "Upper Critical going high"

    def setUp(self):
        super().setUp()
        self.spin(("0",))

    def spin(self, fans):
        """Each fan connected (to the channels of its number, as bmc.emu
        has it) and at 3000 RPM, and the SEL's events so far seen."""
        names = {"0": "CPU Fan", "2": "Rear Fan"}
        for fan in fans:
            self.tool("fan", "connect", fan, fan, fan)
            self.tool("fan", "set", fan, "3000")
        for fan in fans:
            self.wait_reading(names[fan], "3000 RPM")
        self.seen = len(self.events())

    def working_rear_fan(self):
        """The board with the rear fan's tachometer mended: both fans read."""
        self.use_board("rear-fan-working", lambda b: b["fans"]["fans"][2].update(tach_fault=False))
        self.spin(("0", "2"))

    def wait_value(self, name, value):
        """Until `sensor list` reads `value` (a number: `sdr list` cuts a
        long reading's units short)."""
        def reads():
            shown = self.sensor_list()[name][0]
            return shown != "na" and float(shown) == value
        run.wait_for(f"{name} reading {value}", reads, POLL_WAIT)

    def events(self):
        """The SEL's threshold events, as ipmitool reads them; FreeIPMI's must
        be the same."""
        mine, theirs = sel_events(self.sim.ipmitool("sel", "elist").stdout,
                                  self.sim.freeipmi("ipmi-sel", "-v", "--no-header-output").stdout)
        self.assertEqual(mine, theirs)
        return mine

    def new_events(self, sensors=None):
        """The events logged since the last call (of `sensors` only, when
        given), sorted: each state change is logged once."""
        events = self.events()
        new, self.seen = events[self.seen:], len(events)
        return sorted(e for e in new if sensors is None or e[0] in sensors)

    def test_the_sensors_show_their_thresholds(self):
        listed = self.sensor_list()
        freeipmi = {}
        for line in self.sim.freeipmi("ipmi-sensors", "--output-sensor-thresholds",
                                      "--no-header-output").stdout.splitlines():
            fields = [f.strip() for f in line.split("|")]
            if len(fields) == 12:
                freeipmi[fields[1]] = fields[5:11]
        for name, thresholds in self.THRESHOLDS.items():
            with self.subTest(sensor=name):
                self.assertEqual(thresholds, listed[name][3:9])
                self.assertEqual(["n/a" if t == "na" else t[:-1] for t in thresholds],
                                 [t.lower() for t in freeipmi[name]])
        self.assertEqual(["na"] * 6, listed["Intrusion"][3:9])

    def test_fans_cross_each_threshold_and_clear_it(self):
        self.working_rear_fan()
        # (CPU fan, rear fan) speeds, and the events each step logs
        steps = [
            ("700", "700", {(f, self.LNC, True) for f in ("CPU Fan", "Rear Fan")}),
            ("300", "300", {(f, self.LC, True) for f in ("CPU Fan", "Rear Fan")}),
            ("3000", "3000", {(f, e, False) for f in ("CPU Fan", "Rear Fan") for e in (self.LNC, self.LC)}),
            ("11200", "8200", {(f, self.UNC, True) for f in ("CPU Fan", "Rear Fan")}),
            ("12000", "9000", {(f, self.UC, True) for f in ("CPU Fan", "Rear Fan")}),
            ("3000", "3000", {(f, e, False) for f in ("CPU Fan", "Rear Fan") for e in (self.UNC, self.UC)}),
        ]
        for cpu, rear, logged in steps:
            with self.subTest(cpu_fan=cpu, rear_fan=rear):
                self.tool("fan", "set", "0", cpu)
                self.tool("fan", "set", "2", rear)
                # An event is logged when the reading that causes it is taken.
                self.wait_reading("CPU Fan", f"{cpu} RPM")
                self.wait_reading("Rear Fan", f"{rear} RPM")
                self.assertEqual(sorted(logged), self.new_events())
                if cpu == "300":  # sel list too, which names the sensor by its number
                    self.assertIn("Fan #0x03 | Lower Critical going low  | Asserted",
                                  self.sim.ipmitool("sel", "list").stdout)

    def test_temperatures_cross_each_threshold_and_clear_it(self):
        # (inlet, CPU) temperatures, set on the board, and the events each
        # step logs; the LM75's -10.5 C, below 0, is no upper threshold's.
        steps = [
            (3.0, 8.0, {(t, self.LNC, True) for t in ("Inlet Temp", "CPU Temp")}),
            (-10.5, 3.0, {(t, self.LC, True) for t in ("Inlet Temp", "CPU Temp")}),
            (27.5, 45.5, {(t, e, False) for t in ("Inlet Temp", "CPU Temp") for e in (self.LNC, self.LC)}),
            (42.0, 90.0, {(t, self.UNC, True) for t in ("Inlet Temp", "CPU Temp")}),
            (50.0, 100.0, {(t, self.UC, True) for t in ("Inlet Temp", "CPU Temp")}),
            (27.5, 45.5, {(t, e, False) for t in ("Inlet Temp", "CPU Temp") for e in (self.UNC, self.UC)}),
        ]
        for inlet, cpu, logged in steps:
            with self.subTest(inlet=inlet, cpu=cpu):
                def temperatures(board):
                    board["i2c"][1]["devices"][0]["temperature_c"] = inlet
                    board["peci"][0]["temperature_c"] = cpu
                self.use_board(f"temperatures-{inlet}-{cpu}", temperatures)
                self.wait_value("Inlet Temp", inlet)
                self.wait_value("CPU Temp", cpu)
                # The new board's fans start unconnected: their events are
                # not this test's.
                self.assertEqual(sorted(logged), self.new_events(("Inlet Temp", "CPU Temp")))
                if inlet < 0:
                    self.assertEqual(["-10.500", "degrees C", "cr"], self.sensor_list()["Inlet Temp"][:3])

    def both_fan_faults(self):
        ipmitool = self.sim.ipmitool("chassis", "status").stdout
        freeipmi = self.sim.freeipmi("ipmi-chassis", "--get-chassis-status").stdout
        return (re.search(r"Cooling/Fan Fault\s*:\s*(\w+)", ipmitool).group(1),
                re.search(r"Cooling/fan fault\s*:\s*(\w+)", freeipmi).group(1))

    def test_thresholds_set_with_ipmitool_take_effect(self):
        self.working_rear_fan()
        self.assertEqual(("false", "false"), self.both_fan_faults())
        # The CPU fan (3000 RPM) below a lower critical threshold of 3500:
        # judged at once, logged, and a cooling fault in chassis status.
        self.sim.ipmitool("sensor", "thresh", "CPU Fan", "lnc", "4000")
        self.sim.ipmitool("sensor", "thresh", "CPU Fan", "lcr", "3500")
        self.assertEqual(["3500.000", "4000.000"], self.sensor_list()["CPU Fan"][4:6])
        self.assertEqual(sorted([("CPU Fan", self.LNC, True), ("CPU Fan", self.LC, True)]), self.new_events())
        self.assertEqual(("true", "true"), self.both_fan_faults())
        self.sim.ipmitool("sensor", "thresh", "CPU Fan", "lower", "100", "500", "1000")
        self.assertEqual(sorted([("CPU Fan", self.LNC, False), ("CPU Fan", self.LC, False)]), self.new_events())
        self.assertEqual(("false", "false"), self.both_fan_faults())
        # A threshold below 0 C: the offset reading, unsigned, takes it.
        self.sim.ipmitool("--", "sensor", "thresh", "Inlet Temp", "lcr", "-5")
        self.assertEqual("-5.000", self.sensor_list()["Inlet Temp"][4])
        self.use_board("inlet-minus-3", lambda b: b["i2c"][1]["devices"][0].update(temperature_c=-3.0))
        self.wait_value("Inlet Temp", -3.0)
        self.assertEqual([("Inlet Temp", self.LNC, True)], self.new_events(("Inlet Temp",)))

    def test_thresholds_set_while_unavailable_are_judged_at_the_next_reading(self):
        self.use_board("without-lm75", lambda b: b.update(i2c=[bus for bus in b["i2c"] if bus["bus"] != 1]))
        run.wait_for("Inlet Temp unavailable", lambda: self.sdr()["Inlet Temp"] == ["no reading", "ns"], POLL_WAIT)
        # Its last reading, 27.5 C, is above the new threshold; it is not
        # judged, since it is not a reading of now.
        self.sim.ipmitool("sensor", "thresh", "Inlet Temp", "unc", "20")
        self.assertEqual("20.000", self.sensor_list()["Inlet Temp"][6])
        self.assertEqual([], self.new_events(("Inlet Temp",)))
        self.use_board("default", unchanged)
        self.wait_reading("Inlet Temp", "27.50 degrees C")
        self.assertEqual([("Inlet Temp", self.UNC, True)], self.new_events(("Inlet Temp",)))

    def test_the_sel_is_dated_by_the_systems_clock(self):
        shown = self.sim.ipmitool("sel", "time", "get").stdout.strip()  # "01/05/27 01:20:12 UTC"
        clock = time.mktime(time.strptime(shown, "%m/%d/%y %H:%M:%S UTC")) - time.timezone
        self.assertLess(abs(clock - time.time()), 300, shown)
        self.assertNotIn("Pre-Init", self.sim.ipmitool("sel", "list").stdout)


class Fru(SimBoardTest):
    """FRU device 0 served from the board's FRU EEPROM (0-0x54) through
    libvesmora: each read reads the EEPROM, writes need the administrator."""

    users = [("oper", "operator")]
    SHOWN = {  # ipmitool fru print's fields, and FreeIPMI's ipmi-fru's
        "Board Mfg Date": ("Mon Jan  5 00:00:00 2026 UTC", None),
        "Board Mfg": ("vesmora", "FRU Board Manufacturer"),
        "Board Product": ("vesmora simulated board", "FRU Board Product Name"),
        "Board Serial": ("VSB-0001", "FRU Board Serial Number"),
        "Board Part Number": ("VSB-1", "FRU Board Part Number"),
        "Product Manufacturer": ("vesmora", "FRU Product Manufacturer Name"),
        "Product Name": ("vesmora BMC", "FRU Product Name"),
        "Product Part Number": ("VSM-1", "FRU Product Part/Model Number"),
        "Product Version": ("1.0", "FRU Product Version"),
        "Product Serial": ("VSM-0001", "FRU Product Serial Number"),
    }

    def shown(self):
        """(ipmitool's fields, FreeIPMI's fields) of FRU device 0."""
        return (fields(self.sim.ipmitool("fru", "print", "0").stdout),
                fields(self.sim.freeipmi("ipmi-fru").stdout))

    def eeprom(self):
        return bytes(int(b, 16) for b in self.tool("i2c", "transfer", "0", "0x54", "--write", "0", "--read",
                                                   "256").split())

    def test_fru_print_shows_the_eeprom_and_follows_its_changes(self):
        ipmitool, freeipmi = self.shown()
        for field, (value, theirs) in self.SHOWN.items():
            with self.subTest(field=field):
                self.assertEqual(value, ipmitool[field])
                if theirs:
                    self.assertEqual(value, freeipmi[theirs])
        # Product Version "1.0" made "2.0" with vesmora, its area's checksum
        # with it: the next read shows it.
        self.tool("i2c", "set", "0", "0x54", "0x76", "0x32")
        self.tool("i2c", "set", "0", "0x54", "0x87", "0x22")
        ipmitool, freeipmi = self.shown()
        self.assertEqual("2.0", ipmitool["Product Version"])
        self.assertEqual("2.0", freeipmi["FRU Product Version"])

    def raw_write(self, offset, data, user="admin", level="ADMINISTRATOR"):
        result = self.sim.ipmitool("-L", level, "raw", "0x0a", "0x12", "0", f"0x{offset & 0xff:02x}",
                                   f"0x{offset >> 8:02x}", *[f"0x{b:02x}" for b in data], user=user, check=False)
        return result.returncode, result.stdout.strip() + result.stderr.strip()

    def test_writes_need_the_administrator(self):
        before = self.sim.state.read_bytes()
        status, output = self.raw_write(0xa0, b"\x11\x22", user="oper", level="OPERATOR")
        self.assertNotEqual(0, status)
        self.assertIn("rsp=0xd4", output)
        self.assertEqual(before, self.sim.state.read_bytes())
        # Ten bytes across the end of an 8-byte page (0xa8): all written.
        data = bytes(range(0x30, 0x3a))
        self.assertEqual((0, "0a"), self.raw_write(0xa5, data))
        self.assertEqual(data, self.eeprom()[0xa5:0xaf])
        # ipmitool fru write: a whole image, read back by vesmora.
        image = bytearray(self.eeprom())
        image[0xf0:0xf4] = b"FRU!"
        path = self.sim.directory / "image.bin"
        path.write_bytes(bytes(image))
        self.sim.ipmitool("fru", "write", "0", str(path))
        self.assertEqual(bytes(image), self.eeprom())

    def test_refused_requests_answer_their_code(self):
        cases = [
            (["0x11", "0", "0", "1", "8"], "0xc9"),     # read at 256: past the end
            (["0x11", "0", "0", "0", "31"], "0xca"),    # more than an answer carries
            (["0x11", "0", "0", "0"], "0xc7"),          # no count
            (["0x12", "0", "0xff", "0", "1", "2"], "0xc8"),  # a write past the end
            (["0x11", "1", "0", "0", "8"], "0xcc"),     # no FRU device 1 (ipmi_sim's answer)
        ]
        for request, code in cases:
            with self.subTest(request=request):
                before = self.sim.state.read_bytes()
                result = self.sim.ipmitool("raw", "0x0a", *request, check=False)
                self.assertNotEqual(0, result.returncode)
                self.assertIn(f"rsp={code}", result.stderr)
                self.assertEqual(before, self.sim.state.read_bytes())
        # The EEPROM gone: the read fails as unspecified, and says why.
        self.use_board("without-fru", lambda b: b["i2c"][0].update(devices=b["i2c"][0]["devices"][:1]))
        result = self.sim.ipmitool("raw", "0x0a", "0x11", "0", "0", "0", "8", check=False)
        self.assertIn("rsp=0xff", result.stderr)
        self.assertIn("FRU read of 8 bytes at 0: the EEPROM at 0-0x54 failed (status 1)", self.sim.log_text())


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

    def both_statuses(self):
        """ipmitool chassis status and ipmi-chassis --get-chassis-status:
        each field as (ipmitool's, FreeIPMI's), in ipmitool's words."""
        ipmitool = fields(self.sim.ipmitool("chassis", "status").stdout)
        freeipmi = fields(self.sim.freeipmi("ipmi-chassis", "--get-chassis-status").stdout)
        return {"power": (ipmitool["System Power"], freeipmi["System Power"]),
                "intrusion": (ipmitool["Chassis Intrusion"], freeipmi["Chassis intrusion"]),
                "fan fault": (ipmitool["Cooling/Fan Fault"], freeipmi["Cooling/fan fault"])}

    def status(self):
        """The chassis status, on which the two clients agree (asked while
        nothing changes)."""
        pairs = self.both_statuses()
        for name, (mine, theirs) in pairs.items():
            self.assertEqual(mine, theirs, name)
        return {name: mine for name, (mine, _) in pairs.items()}

    def test_chassis_status_reports_the_modules_sensors(self):
        # The rear fan's broken tachometer is a cooling fault.
        self.assertEqual({"power": "off", "intrusion": "inactive", "fan fault": "true"}, self.status())
        self.power("on")
        self.tool("gpio", "set", "CHASSIS_INTRUSION", "low", "--polarity")  # the input reads 1
        # A poll may land between the two clients' questions: wait for both.
        run.wait_for("the intrusion in chassis status",
                     lambda: self.both_statuses()["intrusion"] == ("active", "active"), POLL_WAIT)
        self.assertEqual({"power": "on", "intrusion": "active", "fan fault": "true"}, self.status())

    def test_what_no_pin_wires_is_answered_as_unsupported(self):
        cases = [
            (["chassis", "identify", "5"], "rsp=0xc1", ["raw", "0x00", "0x04", "5"]),
            (["chassis", "power", "soft"], "rsp=0xcc", ["raw", "0x00", "0x02", "5"]),
            (["chassis", "bootdev", "pxe"], "rsp=0xc1", ["raw", "0x00", "0x08", "5", "0x80", "0x04", "0", "0", "0"]),
        ]
        for command, code, raw in cases:
            with self.subTest(command=command):
                before = self.sim.state.read_bytes()
                result = self.sim.ipmitool(*raw, check=False)
                self.assertNotEqual(0, result.returncode)
                self.assertIn(code, result.stderr)
                # ipmitool's bootdev exits 0 whatever the answer, and says it.
                said = self.sim.ipmitool(*command, check=False)
                self.assertTrue(said.returncode != 0 or "failed" in said.stderr, said.stderr)
                self.assertEqual(before, self.sim.state.read_bytes())


class OemCommands(SimBoardTest):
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


class Privileges(SimBoardTest):
    """Each account acts with at most its configured privilege, whatever
    level it asks for, with ipmitool and with FreeIPMI; a refused request
    leaves the board as it was."""

    users = [("user", "user"), ("oper", "operator")]
    ACCOUNTS = {"user": 2, "oper": 3, "admin": 4}
    LEVELS = {"USER": 2, "OPERATOR": 3, "ADMINISTRATOR": 4}
    # what each action needs: IPMI's levels for the standard commands, and
    # the module's rule (administrator) for its OEM commands
    NEEDS = {"sensor reading": 2, "chassis power status": 2, "OEM read": 4, "OEM write": 4, "chassis power on": 3}

    def ipmitool(self, user, level, action):
        commands = {
            "sensor reading": ["sensor", "reading", "CPU Temp"],
            "chassis power status": ["chassis", "power", "status"],
            "OEM read": ["raw", "0x36", "0x20", "0", "0x50", "0x11"],
            "OEM write": ["raw", "0x36", "0x21", "0", "0x50", "0x11", "0x66"],
            "chassis power on": ["chassis", "power", "on"],
        }
        result = self.sim.ipmitool("-L", level, *commands[action], user=user, check=False)
        done = result.returncode == 0 and (action != "sensor reading" or "45.50" in result.stdout)
        return done, result.stdout + result.stderr

    def freeipmi(self, user, level, action):
        commands = {
            "sensor reading": ("ipmi-sensors", ["-r", "3", "--no-header-output"]),
            "chassis power status": ("ipmi-chassis", ["--get-chassis-status"]),
            "OEM read": ("ipmi-raw", ["0", "0x36", "0x20", "0", "0x50", "0x11"]),
            "OEM write": ("ipmi-raw", ["0", "0x36", "0x21", "0", "0x50", "0x11", "0x66"]),
            "chassis power on": ("ipmi-chassis", ["--chassis-control=POWER-UP"]),
        }
        tool, arguments = commands[action]
        result = self.sim.freeipmi(tool, *arguments, user=user, privilege=level, check=False)
        done = result.returncode == 0
        if tool == "ipmi-raw":  # "rcvd: 21 00": the command, its completion code
            answer = result.stdout.split()
            done = done and len(answer) >= 3 and answer[2] == "00"
        if action == "sensor reading":
            done = done and "45.50" in result.stdout
        return done, result.stdout + result.stderr

    def test_no_account_acts_above_its_configured_privilege(self):
        before_byte = self.tool("i2c", "get", "0", "0x50", "0x11")
        for client in (self.ipmitool, self.freeipmi):
            for user, configured in self.ACCOUNTS.items():
                for level, asked in self.LEVELS.items():
                    for action, needs in self.NEEDS.items():
                        granted = min(configured, asked) >= needs
                        with self.subTest(client=client.__name__, account=user, asks=level, action=action):
                            state = self.sim.state.read_bytes()
                            done, output = client(user, level, action)
                            self.assertEqual(granted, done, output)
                            if not granted:
                                self.assertEqual(state, self.sim.state.read_bytes(), "the board changed")
                                if client == self.ipmitool and action.startswith("OEM"):
                                    self.assertIn("rsp=0xd4", output)  # insufficient privilege
                            elif action == "OEM write":
                                self.assertEqual("0x66", self.tool("i2c", "get", "0", "0x50", "0x11"))
                                self.tool("i2c", "set", "0", "0x50", "0x11", before_byte)
                            elif action == "chassis power on":
                                self.assertEqual("1", self.tool("gpio", "get", "HOST_POWER"))
                                self.sim.ipmitool("chassis", "power", "off")
        self.assertEqual(before_byte, self.tool("i2c", "get", "0", "0x50", "0x11"))
        self.assertEqual("0", self.tool("gpio", "get", "HOST_POWER"))

    def test_a_session_without_authentication_or_integrity_is_refused(self):
        # Cipher suite 0 would let a wrong password in; 1 has no integrity.
        for suite, why in (("0", "invalid authentication algorithm"), ("1", "invalid integrity algorithm")):
            with self.subTest(cipher_suite=suite):
                result = subprocess.run(
                    ["ipmitool", "-I", "lanplus", "-C", suite, "-H", "127.0.0.1", "-p", str(self.sim.port),
                     "-U", "admin", "-E", "mc", "info"], capture_output=True, text=True, timeout=run.COMMAND_TIMEOUT,
                    env={**os.environ, "IPMI_PASSWORD": "wrong"})
                self.assertNotEqual(0, result.returncode)
                self.assertIn(why, result.stderr)


class SlowDevice(SimBoardTest):
    """One sensor's device answering SLOW_MS late (the simulated board's
    delay_ms): its calls run on its bus's worker, and the rest of the BMC
    goes on. The times are printed; each bound below only says that what it
    times did not wait for the slow device (three quarters of its delay),
    which holds on a machine ten times slower than this one."""

    BOUND = SLOW_MS / 1000 * 0.75

    def slow_lm75(self, temperature=27.5):
        def change(board):
            for bus in board["i2c"]:
                for device in bus["devices"]:
                    if device["type"] == "lm75":
                        device["delay_ms"] = SLOW_MS
                        device["temperature_c"] = temperature
        self.use_board(f"slow-lm75-{temperature}", change)

    def test_one_slow_device_leaves_the_bmc_answering(self):
        self.slow_lm75()
        run.wait_for("a poll skipped behind the slow read",
                     lambda: "its read is still running at the next poll" in self.sim.log_text(), POLL_WAIT)
        times = []
        for _ in range(10):  # ten tries in a row, one a second
            began = time.monotonic()
            self.sim.ipmitool("mc", "info")
            times.append(time.monotonic() - began)
            time.sleep(max(0.0, 1 - times[-1]))
        print(f"\nipmitool mc info, a device {SLOW_MS} ms slow: "
              + " ".join(f"{t * 1000:.0f}" for t in times) + " ms", file=sys.stderr)
        for took in times:
            self.assertLess(took, self.BOUND)

        began = time.monotonic()
        self.sim.ipmitool("chassis", "power", "on")
        took = time.monotonic() - began
        self.assertEqual("1", self.tool("gpio", "get", "HOST_POWER"))
        print(f"ipmitool chassis power on, acted: {took * 1000:.0f} ms", file=sys.stderr)
        self.assertLess(took, self.BOUND)

        # The other sensors keep being read.
        self.tool("fan", "set", "0", "4550")
        began = time.monotonic()
        self.wait_reading("CPU Fan", "4550 RPM")
        print(f"CPU Fan's new reading after {(time.monotonic() - began) * 1000:.0f} ms", file=sys.stderr)
        self.assertEqual("45.50 degrees C", self.reading("CPU Temp"))

        # The slow sensor's reading arrives when its read ends.
        self.slow_lm75(31.5)
        began = time.monotonic()
        self.wait_reading("Inlet Temp", "31.50 degrees C")
        print(f"Inlet Temp's new reading after {(time.monotonic() - began) * 1000:.0f} ms", file=sys.stderr)
        self.assertIn("the read that ran long has ended", self.sim.log_text())

    def test_a_command_on_the_slow_device_times_out_and_others_answer(self):
        self.slow_lm75()
        run.wait_for("a poll skipped behind the slow read",
                     lambda: "its read is still running at the next poll" in self.sim.log_text(), POLL_WAIT)
        began = time.monotonic()
        status, output = self.raw(0x20, 1, 0x48, 0)
        took = time.monotonic() - began
        print(f"\nOEM read of the slow device: {output.strip()[-30:]} after {took * 1000:.0f} ms", file=sys.stderr)
        self.assertNotEqual(0, status)
        self.assertIn("rsp=0xc3", output)  # time-out
        self.assertGreaterEqual(took, 0.8)  # the module's stated bound
        # Another bus answers meanwhile, and the late result is never sent:
        # the next answers are each their own request's.
        status, output = self.raw(0x20, 0, 0x50, 0x10)
        self.assertEqual(0, status, output)
        self.assertEqual(int(self.tool("i2c", "get", "0", "0x50", "0x10"), 0), int(output, 16))
        self.assertEqual("Chassis Power is off", self.sim.ipmitool("chassis", "power", "status").stdout.strip())


class StrictClients(SimBoardTest):
    """FreeIPMI's tools, with no workaround flag, agree with ipmitool."""

    def test_bmc_info_agrees_with_mc_info(self):
        ipmitool = fields(self.sim.ipmitool("mc", "info").stdout)
        freeipmi = fields(self.sim.freeipmi("bmc-info", "--get-device-id").stdout)
        self.assertEqual(ipmitool["Device ID"], freeipmi["Device ID"])
        self.assertEqual(ipmitool["Firmware Revision"], freeipmi["Firmware Revision"])
        self.assertEqual(ipmitool["IPMI Version"], freeipmi["IPMI Version"])
        self.assertEqual(ipmitool["Product ID"].split()[0], freeipmi["Product ID"])

    def test_the_sel_reads_the_same(self):
        self.tool("gpio", "set", "CHASSIS_INTRUSION", "low", "--polarity")
        run.wait_for("the intrusion logged", lambda: "General Chassis intrusion | Asserted" in
                     self.sim.ipmitool("sel", "elist").stdout, POLL_WAIT)
        ipmitool = [l for l in self.sim.ipmitool("sel", "elist").stdout.splitlines() if "|" in l]
        freeipmi = [l for l in self.sim.freeipmi("ipmi-sel", "--no-header-output").stdout.splitlines() if "|" in l]
        self.assertEqual(len(ipmitool), len(freeipmi))
        self.assertIn("General Chassis Intrusion", freeipmi[-1])

    def test_raw_requests_answer_alike(self):
        freeipmi = self.sim.freeipmi("ipmi-raw", "0", "0x36", "0x20", "1", "0x48", "0").stdout.split()
        ipmitool = self.raw(0x20, 1, 0x48, 0)[1].split()
        self.assertEqual(["rcvd:", "20", "00"], freeipmi[:3])
        self.assertEqual([int(b, 16) for b in ipmitool], [int(b, 16) for b in freeipmi[3:]])

    def test_get_watchdog_timer_answers_its_eight_bytes(self):
        answer = self.sim.ipmitool("raw", "0x06", "0x25").stdout.split()
        self.assertEqual(8, len(answer))
        shown = fields(self.sim.ipmitool("mc", "watchdog", "get").stdout)
        self.assertEqual(shown["Initial Countdown"], shown["Present Countdown"])  # stopped, never started: 0


class SystemInterface(unittest.TestCase):
    """The system interface (in-band KCS, ipmi_sim's serial channel with
    QEMU's "VM" framing, as a host's BMC link is served) has no
    session: its requests act as administrator, and inband-oem-writes=off
    refuses the OEM writes there."""

    @staticmethod
    def frame(body):
        """The VM codec: 0xa0 ends a message, 0xa1 a command, 0xaa escapes."""
        out = bytearray()
        for byte in body:
            out += bytes([0xaa, byte | 0x10]) if byte in (0xa0, 0xa1, 0xaa) else bytes([byte])
        return bytes(out) + b"\xa0"

    def request(self, link, sequence, netfn, cmd, *data):
        """One request on the system interface: its answer's completion code
        and data."""
        body = bytes([sequence, netfn << 2, cmd, *data])
        link.sendall(self.frame(body + bytes([-sum(body) & 0xff])))
        message, escaped = bytearray(), False
        while True:
            byte = link.recv(1)
            self.assertTrue(byte, "the link closed")
            value = byte[0]
            if escaped:
                message.append(value & ~0x10)
                escaped = False
            elif value == 0xaa:
                escaped = True
            elif value == 0xa1:  # a command of the codec (its version, attention): not an answer
                message.clear()
            elif value == 0xa0:
                if len(message) >= 4 and message[0] == sequence and message[2] == cmd:
                    return message[3], list(message[4:-1])
                message.clear()
            else:
                message.append(value)

    def test_requests_act_as_administrator_and_oem_writes_can_be_refused(self):
        WORK.mkdir(parents=True, exist_ok=True)
        for option, writes in (("", True), ("inband-oem-writes=off", False)):
            with self.subTest(option=option or "(default)"):
                with run.IpmiSim(run.Layout(BUILD), module_options=option, work=WORK, serial=True) as sim:
                    with socket.create_connection(("127.0.0.1", sim.serial_port),
                                                  timeout=run.COMMAND_TIMEOUT) as link:
                        before = sim.vesmora("i2c", "get", "0", "0x50", "0x20").stdout.strip()
                        code, data = self.request(link, 1, 0x36, 0x20, 0, 0x50, 0x20)  # an OEM read
                        self.assertEqual((0, [int(before, 0)]), (code, data))
                        state = sim.state.read_bytes()
                        code, _ = self.request(link, 2, 0x36, 0x21, 0, 0x50, 0x20, 0x5a)  # an OEM write
                        if writes:
                            self.assertEqual(0, code)
                            self.assertEqual("0x5a", sim.vesmora("i2c", "get", "0", "0x50", "0x20").stdout.strip())
                        else:
                            self.assertEqual(0xd4, code)
                            self.assertEqual(state, sim.state.read_bytes())
                        # Chassis control, an operator's command, is granted.
                        self.assertEqual(0, self.request(link, 3, 0x00, 0x02, 1)[0])
                        self.assertEqual("1", sim.vesmora("gpio", "get", "HOST_POWER").stdout.strip())


class Configuration(unittest.TestCase):
    """What the module says of options it cannot use."""

    def test_a_bad_module_option_stops_ipmi_sim_with_its_reason(self):
        layout = run.Layout(BUILD)
        cases = [
            ("power-pin=300", "option power-pin=300: a pin is 0 to 255"),
            ("reset-ms=0", "option reset-ms=0: 1 to 60000 ms"),
            ("frobnicate=1", "option frobnicate=1: unknown"),
            # One value per option, each number unambiguous.
            ("power-pin=9", "option power-pin=8 repeats power-pin=9"),
            ("reset-ms=100 reset-ms=200", "option reset-ms=200 repeats reset-ms=100"),
            ("reset-ms=0200", "option reset-ms=0200: a number with a leading zero is ambiguous"),
            ("fru-size=4", "option fru-size=4: 8 to 65536 bytes"),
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
        good = run.Layout(BUILD).emu("sim").read_text()
        cases = [
            ("vesmora_i2c bus=1 addr=0x48 reg=0 bogus=1", "unknown option bogus=1"),
            ("vesmora_i2c bus=256 addr=0x48 reg=0", "bad value in bus=256"),
            ("vesmora_i2c bus=1 addr=0x48", "vesmora_i2c needs bus=, addr= and reg="),
            ("vesmora_fan fan=0 connect=0", "bad value in connect=0"),
            ("vesmora_gpio pin=4 offset=15", "bad value in offset=15"),
            ("vesmora_peci client=0x30 div=32 div=64", "div=64 repeats div=32"),
            ("vesmora_i2c bus=1 addr=0x48 reg=0 word byte", "byte repeats word"),
            ("vesmora_i2c bus=01 addr=0x48 reg=0", "bad value in bus=01: a number with a leading zero is ambiguous"),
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
