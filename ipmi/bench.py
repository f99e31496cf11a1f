#!/usr/bin/env python3
"""The ipmi_sim module's benchmark, on the workstation:

    python3 ipmi/bench.py [--build build/default] [--rounds 40] [--polls 2000] [--lists 15]
                          [--sweep-seconds 10] [--sweep-windows 3] [--only-sweep]

1. A sweep at scale: 128 sensors (32 each of I2C, fans, pins and PECI),
   each polled once a second, in ipmi_sim with the module, against the
   same count of ipmi_sim's own file sensors in a second ipmi_sim, both
   running at once: the CPU time of each whole process (its loop and,
   with the module, its worker threads: the kernel's count for the
   process, clock_getcpuclockid) a second, that is a sweep, in windows of
   --sweep-seconds, and their ratio (target: at most 1.25). Every poll
   reads one file on both sides: the file sensors theirs, the module's
   fans and CPUs hwmon files of a fake tree through the Linux fan and PECI
   libraries, its I2C registers and pins files through the benchmark's
   file drivers (bench_drivers.c), since the Linux I2C and GPIO libraries
   need the kernel's devices; each file sensor reads the file of the
   module's sensor of its number, and both have the same SDRs.
2. One sensor poll through the module, libvesmora and the Linux fan library
   against ipmi_sim's own file sensor reading the same hwmon file (a fake
   tree: VESMORA_LINUX_ROOT), in one ipmi_sim: the benchmark module
   (bench_poll.c) calls both kinds' poll functions in turns and prints the
   time each spends on ipmi_sim's loop and their ratio, the median of its
   rounds' ratios (target: at most 5: the module's poll hands the read to a
   worker thread and takes in the last one, ipmi_sim's file sensor reads its
   file there), and the module's round trip (the poll, the read on the
   worker, the hand-over).
3. One poll on the simulated board, of an I2C register (the LM75) and of a
   pin, the loop's share: the driver call, which reads the board's state
   file under its lock, runs on the worker.
4. The wall time of `ipmitool sensor list` against ipmi_sim with the module
   on the simulated board, and against ipmi_sim alone with the same SDRs,
   its sensors polling files: the median and the fastest of --lists runs
   of each, taken in turns.

scripts/bench.sh runs it when the module is built.
"""
import argparse
import ctypes
import re
import shutil
import subprocess
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ipmi_sim_run as run  # noqa: E402

TARGET = 5
SWEEP_TARGET = 1.25
SWEEP_EACH = 32  # sensors of each kind in the sweep: 128 in all


# The benchmark module's MC: one BMC, its sensors added by the benchmark.
BENCH_EMU = "mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x01 1 0 0x9f 0x000000 0x5653\nmc_enable 0x20\n"


def fan_device(device, name):
    """A fan controller's hwmon device `name` at `device`: fan1 at 4400
    RPM. Its fan1_input."""
    device.mkdir(parents=True)
    for file, value in (("name", name), ("pwm1", "128"), ("pwm1_enable", "1"),
                        ("fan1_input", "4400"), ("fan1_fault", "0")):
        (device / file).write_text(value + "\n")
    return device / "fan1_input"


def fake_hwmon(root):
    """A fan controller's hwmon device, fan 0 of the Linux fan library."""
    fan_input = fan_device(root / "sys" / "class" / "hwmon" / "hwmon0", "benchfan")
    config = root / "linux-drivers.conf"
    config.write_text("fan 0 benchfan pwm\n")
    return fan_input, config


def bench_result(sim):
    """The benchmark module's result line, once it is in the log."""
    return run.wait_for("the benchmark's result", lambda: next(
        (l for l in sim.log_text().splitlines() if l.startswith("vesmora_bench_poll:")), None), 600)


def poll_ratio(layout, work, rounds, polls):
    root = Path(tempfile.mkdtemp(prefix="hwmon-", dir=work))
    fan_input, config = fake_hwmon(root)
    emu = root / "bench.emu"
    emu.write_text(BENCH_EMU)
    command = f"vesmora_bench_poll 0x20 {rounds} {polls} {fan_input} vesmora_fan fan=0 connect=1,1 div=100"
    with run.IpmiSim(layout, emu=emu, work=work, drivers=layout.linux_drivers,
                     more_modules=[(layout.bench_module, "")], command=command,
                     env={"VESMORA_LINUX_ROOT": str(root), "VESMORA_LINUX_CONFIG": str(config)}) as sim:
        line = bench_result(sim)
    shutil.rmtree(root, ignore_errors=True)
    return line


def simulated_polls(layout, work, rounds, polls):
    """The module's time a poll on the simulated board, for each kind."""
    scratch = Path(tempfile.mkdtemp(prefix="sim-", dir=work))
    # The benchmark times ipmi_sim's file sensor too; here only the module's
    # figure is shown.
    (scratch / "value").write_text("0\n")
    emu = scratch / "bench.emu"
    emu.write_text(BENCH_EMU)
    figures = []
    for kind in ("vesmora_i2c bus=1 addr=0x48 reg=0 word msb-first signed div=128", "vesmora_gpio pin=4"):
        command = f"vesmora_bench_poll 0x20 {rounds} {polls} {scratch / 'value'} {kind}"
        with run.IpmiSim(layout, emu=emu, work=work, more_modules=[(layout.bench_module, "")],
                         command=command) as sim:
            line = bench_result(sim)
        trip = re.search(r"round trip ([0-9.]+) us", line)
        figures.append(f"{kind.split()[0]:13} {line.split()[2]} us a poll on the loop, round trip "
                       f"{trip.group(1) if trip else '?'} us (fastest of {rounds} rounds of {polls})")
    shutil.rmtree(scratch, ignore_errors=True)
    return figures


def sensor_list_times(layout, work, lists):
    """`ipmitool sensor list` against ipmi_sim with the module, and alone
    (file sensors on files holding the same values)."""
    files = Path(tempfile.mkdtemp(prefix="sensors-", dir=work))
    values = {1: 55, 2: 91, 3: 0, 4: 0, 5: 0}  # the sim board's readings, as raw bytes
    lines = []
    for number, value in values.items():
        (files / f"s{number}").write_text(f"{value}\n")
    emu = layout.emu("sim").read_text()
    for line in emu.splitlines():
        words = line.split()
        if line.startswith("sensor_add") and " poll " in line:
            number = int(words[3])
            line = " ".join(words[:7] + ["1000", "file", f'"{files}/s{number}"'])
        lines.append(line)
    plain = files / "bmc.emu"
    plain.write_text("\n".join(lines) + "\n")

    times = {"with the module": [], "ipmi_sim alone": []}
    with run.IpmiSim(layout, work=work) as with_module, \
            run.IpmiSim(layout, work=work, emu=plain, with_module=False) as alone:
        sims = {"with the module": with_module, "ipmi_sim alone": alone}
        for sim in sims.values():
            sim.ipmitool("sensor", "list")  # once before timing
        for _ in range(lists):
            for name, sim in sims.items():
                start = time.monotonic()
                sim.ipmitool("sensor", "list")
                times[name].append(time.monotonic() - start)
    shutil.rmtree(files, ignore_errors=True)
    return times


# ---- the sweep -------------------------------------------------------------------

SWEEP_SDR = """sdr type 1
	sensor_owner_id		0x20
	sensor_owner_lun	0
	channel_number		0
	sensor_number		{number}
	entity_id		system_board
	entity_instance		{number}
	sensor_type		{type}
	init_scanning		true
	init_sensor_type	true
	init_thresholds		true
	init_events		true
	default_event_gen_on	true
	default_sensor_scan_on	true
	sensor_threshold_access	settable
	event_reading_type_code	1
	analog_data_format	unsigned
	base_unit		{unit}
	linearization		linear
	m			1
	b			0
	r_exp			0
	b_exp			0
	sensor_maximum		255
	sensor_minimum		0
	return_lc		true
	lc_thrsh_readable	true
	return_uc		true
	uc_thrsh_readable	true
	assert_lcgl		true
	deassert_lcgl		true
	assert_ucgh		true
	deassert_ucgh		true
	lc_thresh		1
	uc_thresh		254
	id_string		"S{number}"
endsdr
"""

SWEEP_DISCRETE_SDR = """sdr type 2
	sensor_owner_id		0x20
	sensor_owner_lun	0
	channel_number		0
	sensor_number		{number}
	entity_id		system_chassis
	entity_instance		{number}
	sensor_type		Physical_Security
	init_scanning		true
	init_events		true
	init_sensor_type	true
	default_event_gen_on	true
	default_sensor_scan_on	true
	event_reading_type_code	0x6f
	assert_event0		true
	deassert_event0		true
	id_string		"S{number}"
endsdr
"""


def sweep_setup(root):
    """The sweep's 128 sensors, as the module's and as ipmi_sim's file
    sensors, each reading one file at each poll: (the module's emulator
    commands, the file sensors', the compiled SDRs, the module's driver
    libraries' configuration). The module's I2C sensors (8 on each of 4
    buses) and pins read files through the benchmark's file drivers, its
    fans and CPUs hwmon files of a fake tree through the Linux libraries;
    each file sensor reads the file of the module's sensor of its number."""
    files, hwmon = root / "files", root / "sys" / "class" / "hwmon"
    files.mkdir(parents=True)
    config = ["# the sweep's fans"]
    sensors = sweep_registers(files) + sweep_fans(hwmon, config) + sweep_pins(files) + sweep_cpus(hwmon)
    (root / "linux-drivers.conf").write_text("\n".join(config) + "\n")
    return write_sweep(root, sensors) + (root / "linux-drivers.conf",)


# Each sensor of the sweep: (kind, options, the file it reads, its SDR's
# sensor type and unit), a discrete one with type and unit None.

def sweep_registers(files):
    """8 registers on each of 4 buses, each a file of the file drivers."""
    sensors = []
    for k in range(SWEEP_EACH):
        bus, addr = k % 4, 0x48 + k // 4
        path = files / f"i2c-{bus}-{addr:02x}"
        path.write_text("27\n")
        sensors.append(("vesmora_i2c", f"bus={bus} addr={addr:#x} reg=0", path, "Temperature", "degrees_C"))
    return sensors


def sweep_fans(hwmon, config):
    """A fan controller's hwmon device each, bound in `config`'s lines."""
    sensors = []
    for fan in range(SWEEP_EACH):
        fan_input = fan_device(hwmon / f"hwmon{fan}", f"sweepfan{fan}")
        config.append(f"fan {fan} sweepfan{fan} pwm")
        sensors.append(("vesmora_fan", f"fan={fan} connect=1,1 div=100", fan_input, "Fan", "RPM"))
    return sensors


def sweep_pins(files):
    sensors = []
    for pin in range(SWEEP_EACH):
        (files / f"gpio-{pin}").write_text("0\n")
        sensors.append(("vesmora_gpio", f"pin={pin}", files / f"gpio-{pin}", None, None))
    return sensors


def sweep_cpus(hwmon):
    """8 CPUs' PECI temperature devices, each read by 4 sensors."""
    for cpu in range(8):
        device = hwmon / f"hwmon{SWEEP_EACH + cpu}"
        device.mkdir(parents=True)
        (device / "name").write_text(f"peci_cputemp.cpu{cpu}\n")
        (device / "temp1_input").write_text("45500\n")
    return [("vesmora_peci", f"client={0x30 + k % 8:#x} div=64", hwmon / f"hwmon{SWEEP_EACH + k % 8}" / "temp1_input",
             "Temperature", "degrees_C") for k in range(SWEEP_EACH)]


def write_sweep(root, sensors):
    """Both emulator command files and the compiled SDRs of `sensors`,
    numbered from 1."""
    module, plain, sdrs = [], [], []
    for number, (kind, options, path, sensor_type, unit) in enumerate(sensors, start=1):
        code = "0x01 0x01" if sensor_type else "0x05 0x6f"
        module.append(f"sensor_add 0x20 0 {number} {code} poll 1000 {kind} {options}")
        plain.append(f'sensor_add 0x20 0 {number} {code} poll 1000 file "{path}"')
        template = SWEEP_SDR if sensor_type else SWEEP_DISCRETE_SDR
        sdrs.append(template.format(number=number, type=sensor_type, unit=unit))
    head = ["mc_setbmc 0x20", "mc_add 0x20 0 no-device-sdrs 0x01 1 0 0x9f 0x000000 0x5653 persist_sdr",
            "sel_enable 0x20 1000 0x0a"]
    (root / "module.emu").write_text("\n".join(head + module + ["mc_enable 0x20", ""]))
    (root / "files.emu").write_text("\n".join(head + plain + ["mc_enable 0x20", ""]))
    (root / "sdrs").write_text("\n".join(sdrs))
    subprocess.run([shutil.which("sdrcomp") or "sdrcomp", "-8", "-o", str(root / "sdr.20.main"), str(root / "sdrs")],
                   check=True, capture_output=True)
    return root / "module.emu", root / "files.emu", root / "sdr.20.main"


class _Timespec(ctypes.Structure):
    _fields_ = [("tv_sec", ctypes.c_long), ("tv_nsec", ctypes.c_long)]


_libc = ctypes.CDLL(None, use_errno=True)


def process_cpu(pid):
    """The CPU time of process `pid`, all its threads, in seconds
    (clock_getcpuclockid: the kernel's own count, to the nanosecond)."""
    clock = ctypes.c_int()
    now = _Timespec()
    if _libc.clock_getcpuclockid(pid, ctypes.byref(clock)) != 0 or \
            _libc.clock_gettime(clock.value, ctypes.byref(now)) != 0:
        raise run.Failure(f"no CPU clock for process {pid}")
    return now.tv_sec + now.tv_nsec * 1e-9


def sweep(layout, work, seconds, windows):
    """The CPU time of a sweep (a poll of each of the 128 sensors, once a
    second) of ipmi_sim with the module and of ipmi_sim alone with file
    sensors, both running at once: (module, files, ratio) per window."""
    root = Path(tempfile.mkdtemp(prefix="sweep-", dir=work))
    module_emu, files_emu, sdrs, config = sweep_setup(root)
    drivers = [layout.build / "ipmi" / "ipmi_bench_file_drivers.so"] + layout.linux_drivers[2:]
    env = {"VESMORA_LINUX_ROOT": str(root), "VESMORA_LINUX_CONFIG": str(config),
           "VESMORA_BENCH_FILES": str(root / "files")}
    figures = []
    with run.IpmiSim(layout, emu=module_emu, sdrs=sdrs, work=work, drivers=drivers, env=env) as with_module, \
            run.IpmiSim(layout, emu=files_emu, sdrs=sdrs, work=work, with_module=False) as alone:
        sims = (with_module, alone)
        # Every sensor read once and every worker started before timing.
        run.wait_for("the module's sensors read", lambda: "| ns" not in with_module.ipmitool("sdr", "list").stdout,
                     60)
        time.sleep(2)
        for _ in range(windows):
            cpu = [process_cpu(sim.process.pid) for sim in sims]
            began = time.monotonic()
            time.sleep(seconds)
            elapsed = time.monotonic() - began
            spent = [(process_cpu(sim.process.pid) - before) / elapsed for sim, before in zip(sims, cpu)]
            figures.append((spent[0], spent[1], spent[0] / spent[1]))
        if "unavailable" in with_module.log_text():
            raise run.Failure("a sensor of the sweep failed:\n" + with_module.log_text()[-2000:])
    shutil.rmtree(root, ignore_errors=True)
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(run.SOURCE.parent / "build" / "default"))
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--polls", type=int, default=2000)
    parser.add_argument("--lists", type=int, default=15)
    parser.add_argument("--sweep-seconds", type=int, default=10, help="the length of one window of the sweep")
    parser.add_argument("--sweep-windows", type=int, default=3)
    parser.add_argument("--only-sweep", action="store_true", help="the sweep alone")
    args = parser.parse_args()
    run.stop_on_signals()
    layout = run.Layout(args.build)
    work = Path(tempfile.mkdtemp(prefix="vesmora-ipmi-bench-"))
    try:
        print(f"=== a sweep of {4 * SWEEP_EACH} sensors polled once a second (I2C, fans, pins, PECI), CPU time of "
              f"the whole process a sweep, against ipmi_sim's file sensors on the same files "
              f"(target: ratio at most {SWEEP_TARGET})")
        figures = sweep(layout, work, args.sweep_seconds, args.sweep_windows)
        for mine, theirs, ratio in figures:
            print(f"window of {args.sweep_seconds} s: with the module {mine * 1e3:.3f} ms, file sensors "
                  f"{theirs * 1e3:.3f} ms a sweep; ratio {ratio:.2f}")
        print(f"ratio (median of {len(figures)} windows): {statistics.median(f[2] for f in figures):.2f}")
        print()
        if args.only_sweep:
            return 0
        line = poll_ratio(layout, work, args.rounds, args.polls)
        print(f"=== one sensor poll: the module + libvesmora + the Linux fan library, against ipmi_sim's "
              f"file sensor on the same hwmon file (target: ratio at most {TARGET})")
        print(line)
        print()
        print("=== one poll on the simulated board, the loop's share (the read, of the state file under its lock, "
              "runs on a worker)")
        for figure in simulated_polls(layout, work, 10, max(args.polls // 20, 10)):
            print(figure)
        print()
        print(f"=== ipmitool sensor list, wall time ({args.lists} runs each, in turns)")
        for name, samples in sensor_list_times(layout, work, args.lists).items():
            print(f"{name:16} median {statistics.median(samples) * 1000:6.1f} ms, "
                  f"fastest {min(samples) * 1000:6.1f} ms")
    except (KeyboardInterrupt, run.Stop):
        return 130
    except run.Failure as error:
        print(f"bench: {error}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
