#!/usr/bin/env python3
"""The ipmi_sim module's benchmark, on the workstation:

    python3 ipmi/bench.py [--build build/default] [--rounds 40] [--polls 2000] [--lists 15]

1. One sensor poll through the module, libvesmora and the Linux fan library
   against ipmi_sim's own file sensor reading the same hwmon file (a fake
   tree: VESMORA_LINUX_ROOT), in one ipmi_sim: the benchmark module
   (bench_poll.c) calls both kinds' poll functions in turns and prints the
   time each spends on ipmi_sim's loop and their ratio, the median of its
   rounds' ratios (target: at most 5: the module's poll hands the read to a
   worker thread and takes in the last one, ipmi_sim's file sensor reads its
   file there), and the module's round trip (the poll, the read on the
   worker, the hand-over).
2. One poll on the simulated board, of an I2C register (the LM75) and of a
   pin, the loop's share: the driver call, which reads the board's state
   file under its lock, runs on the worker.
3. The wall time of `ipmitool sensor list` against ipmi_sim with the module
   on the simulated board, and against ipmi_sim alone with the same SDRs,
   its sensors polling files: the median and the fastest of --lists runs
   of each, taken in turns.

scripts/bench.sh runs it when the module is built.
"""
import argparse
import re
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ipmi_sim_run as run  # noqa: E402

TARGET = 5


def fake_hwmon(root):
    """A fan controller's hwmon device: fan1 at 4400 RPM."""
    device = root / "sys" / "class" / "hwmon" / "hwmon0"
    device.mkdir(parents=True)
    for name, value in (("name", "benchfan"), ("pwm1", "128"), ("pwm1_enable", "1"),
                        ("fan1_input", "4400"), ("fan1_fault", "0")):
        (device / name).write_text(value + "\n")
    config = root / "linux-drivers.conf"
    config.write_text("fan 0 benchfan pwm\n")
    return device / "fan1_input", config


def poll_ratio(layout, work, rounds, polls):
    root = Path(tempfile.mkdtemp(prefix="hwmon-", dir=work))
    fan_input, config = fake_hwmon(root)
    emu = root / "bench.emu"
    emu.write_text("mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x01 1 0 0x9f 0x000000 0x5653\nmc_enable 0x20\n")
    command = f"vesmora_bench_poll 0x20 {rounds} {polls} {fan_input} vesmora_fan fan=0 connect=1,1 div=100"
    with run.IpmiSim(layout, emu=emu, work=work, drivers=layout.linux_drivers,
                     more_modules=[(layout.bench_module, "")], command=command,
                     env={"VESMORA_LINUX_ROOT": str(root), "VESMORA_LINUX_CONFIG": str(config)}) as sim:
        line = run.wait_for("the benchmark's result", lambda: next(
            (l for l in sim.log_text().splitlines() if l.startswith("vesmora_bench_poll:")), None), 600)
    shutil.rmtree(root, ignore_errors=True)
    return line


def simulated_polls(layout, work, rounds, polls):
    """The module's time a poll on the simulated board, for each kind."""
    scratch = Path(tempfile.mkdtemp(prefix="sim-", dir=work))
    # The benchmark times ipmi_sim's file sensor too; here only the module's
    # figure is shown.
    (scratch / "value").write_text("0\n")
    emu = scratch / "bench.emu"
    emu.write_text("mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x01 1 0 0x9f 0x000000 0x5653\nmc_enable 0x20\n")
    figures = []
    for kind in ("vesmora_i2c bus=1 addr=0x48 reg=0 word msb-first signed div=128", "vesmora_gpio pin=4"):
        command = f"vesmora_bench_poll 0x20 {rounds} {polls} {scratch / 'value'} {kind}"
        with run.IpmiSim(layout, emu=emu, work=work, more_modules=[(layout.bench_module, "")],
                         command=command) as sim:
            line = run.wait_for("the benchmark's result", lambda: next(
                (l for l in sim.log_text().splitlines() if l.startswith("vesmora_bench_poll:")), None), 600)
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
    emu = layout.config("sim", "bmc.emu").read_text()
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(run.SOURCE.parent / "build" / "default"))
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--polls", type=int, default=2000)
    parser.add_argument("--lists", type=int, default=15)
    args = parser.parse_args()
    run.stop_on_signals()
    layout = run.Layout(args.build)
    work = Path(tempfile.mkdtemp(prefix="vesmora-ipmi-bench-"))
    try:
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
