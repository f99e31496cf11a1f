#!/usr/bin/env python3
"""Writes a board's ipmi_sim files from its one table, ipmi/BOARD/bmc.toml:

    board_files.py ipmi/sim/bmc.toml OUTDIR     # OUTDIR/bmc.emu and OUTDIR/sdrs

The build runs it for each board (ipmi/CMakeLists.txt), then compiles sdrs
with sdrcomp; the ipmi.Tables test holds docs/ipmi.md's table of each
board's sensors to what docs_table() makes of it.

The table: [bmc], the MC (address, product, name, fru_inventory,
sel_entries, poll_ms), and a [[sensor]] each, with number, name, reads (what
it reads, for the page), poll (the module's kind and options), type (the
SDR's sensor type), entity and instance; a threshold sensor has unit, the
SDR's conversion (m, b, b_exp, r_exp: a reading byte x is (m x + b 10^b_exp)
10^r_exp units), its thresholds in units (lnc, lc, lnr, unc, uc, unr: any of
them) and hysteresis (in units, both ways); a discrete one the states it
asserts (states). What is the same for every sensor of a kind is written
here, once:

- A threshold sensor's reading byte is unsigned (analog_data_format
  unsigned, 0 to 255): ipmi_sim compares a reading with its thresholds as
  unsigned numbers whatever the format says, so a temperature that can go
  below 0 is offset (b) rather than in two's complement (docs/ipmi.md,
  "Signed readings"). Each of its thresholds is readable and settable, with
  an event on crossing it and one on clearing it; the hysteresis is
  readable. The *_fthresh values follow the conversion, which sdrcomp
  converts them with.
- A discrete sensor (event reading type 0x6f, sensor-specific) asserts and
  deasserts each of its states with an event, and reports them.
- Every sensor's SDR turns its scanning on (init_scanning): ipmi_sim never
  polls a sensor whose scanning is off.
"""
import sys
import textwrap
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

# The sensor types a sensor may have: sdrcomp's name, the code bmc.emu gives.
SENSOR_TYPES = {"Temperature": 0x01, "Fan": 0x04, "Physical_Security": 0x05}
EVENT_THRESHOLD, EVENT_SENSOR_SPECIFIC = 0x01, 0x6f
# The thresholds in the order of the SDR's bits, each with the way it is
# crossed: gl going low, gh going high.
THRESHOLDS = (("lnc", "gl"), ("lc", "gl"), ("lnr", "gl"), ("unc", "gh"), ("uc", "gh"), ("unr", "gh"))
# How the page shows a unit.
UNITS_SHOWN = {"degrees_C": "°C", "RPM": "RPM"}
ID_STRING_MAX = 16  # bytes of an SDR's name, in 8-bit ASCII (sdrcomp -8)

# Get Device ID as mc_add gives it: device ID 0, revision 1, firmware 1.0;
# support 0x9f: a chassis, an IPMB event receiver, FRU inventory, a SEL, an
# SDR repository and sensors; no manufacturer.
MC_ADD = "{address:#04x} 0      no-device-sdrs 0x01 1 0 0x9f    0x000000     {product:#06x} persist_sdr"
SEL_FLAGS = 0x0a  # Get SEL Info's operations: Reserve SEL and Delete SEL Entry

BMC_KEYS = {"address", "product", "name", "fru_inventory", "sel_entries", "poll_ms"}
SENSOR_KEYS = {"number", "name", "reads", "poll", "type", "entity", "instance"}
THRESHOLD_KEYS = {"unit", "m", "b", "b_exp", "r_exp", "thresholds", "hysteresis"}
DISCRETE_KEYS = {"states"}


class BadTable(Exception):
    pass


# ---- reading the table -------------------------------------------------------------


def load(path):
    """The board's table in the file `path`, checked."""
    path = Path(path)
    try:
        return parse(path.read_text(), path)
    except OSError as error:
        raise BadTable(f"{path}: {error}") from None


def parse(text, path):
    """The table `text` of the file `path`, checked: {"bmc": {...},
    "sensor": [{...}, ...], "path": path}; BadTable names what is wrong."""
    try:
        board = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise BadTable(f"{path}: {error}") from None
    board["path"] = Path(path)
    check_keys(path, "[bmc]", board.get("bmc", {}), BMC_KEYS, BMC_KEYS)
    numbers, names = set(), set()
    for sensor in board.get("sensor", []):
        check_sensor(path, sensor)
        for seen, value, what in ((numbers, sensor["number"], "number"), (names, sensor["name"], "name")):
            if value in seen:
                raise BadTable(f"{path}: two sensors have the {what} {value!r}")
            seen.add(value)
    if not numbers:
        raise BadTable(f"{path}: no [[sensor]]")
    return board


def check_keys(path, where, table, required, allowed):
    missing, unknown = required - table.keys(), table.keys() - allowed
    if missing or unknown:
        raise BadTable(f"{path}: {where}: " + "; ".join(
            part for part in (missing and f"needs {', '.join(sorted(missing))}",
                              unknown and f"has no field {', '.join(sorted(unknown))}") if part))


def check_sensor(path, sensor):
    where = f"sensor {sensor.get('number', '?')}"
    kind = THRESHOLD_KEYS if is_threshold(sensor) else DISCRETE_KEYS
    check_keys(path, where, sensor, SENSOR_KEYS | kind, SENSOR_KEYS | kind)
    if sensor["type"] not in SENSOR_TYPES:
        raise BadTable(f"{path}: {where}: type {sensor['type']}: board_files.py knows "
                       f"{', '.join(SENSOR_TYPES)} (SENSOR_TYPES)")
    if not sensor["name"].isascii() or len(sensor["name"]) > ID_STRING_MAX:
        raise BadTable(f"{path}: {where}: the name {sensor['name']!r} is not ASCII of at most {ID_STRING_MAX} bytes")
    if kind is THRESHOLD_KEYS:
        unknown = sensor["thresholds"].keys() - {name for name, _ in THRESHOLDS}
        if unknown or not sensor["thresholds"]:
            raise BadTable(f"{path}: {where}: thresholds are {', '.join(name for name, _ in THRESHOLDS)}")
        if sensor["unit"] not in UNITS_SHOWN:
            raise BadTable(f"{path}: {where}: unit {sensor['unit']}: board_files.py shows "
                           f"{', '.join(UNITS_SHOWN)} (UNITS_SHOWN)")


def is_threshold(sensor):
    return "thresholds" in sensor


def source_name(board):
    path = board["path"].resolve()
    return str(path.relative_to(ROOT)) if path.is_relative_to(ROOT) else str(path)


def summary(sensor):
    """What the sensor is, as comment lines of the written files."""
    line = f"Sensor {sensor['number']}, {sensor['name']}: {sensor['reads']}"
    if is_threshold(sensor):
        unit = UNITS_SHOWN[sensor["unit"]]
        rising = sorted(thresholds(sensor), key=lambda threshold: threshold[1])
        line += "; thresholds " + ", ".join(f"{name} {value:g}" for name, value in rising)
        line += f" {unit}, hysteresis {sensor['hysteresis']:g} {unit}"
    return "\n".join(textwrap.wrap(line, 78, initial_indent="# ", subsequent_indent="# "))


def thresholds(sensor):
    """(name, value) of the sensor's thresholds, in the SDR's order."""
    return [(name, sensor["thresholds"][name]) for name, _ in THRESHOLDS if name in sensor["thresholds"]]


# ---- the emulator commands -----------------------------------------------------------


def emu_text(board):
    bmc = board["bmc"]
    lines = [
        "# The emulator commands of ipmi_sim's BMC (ipmi_sim_cmd(5)), written by",
        f"# ipmi/board_files.py from {source_name(board)}: change that file, not this one.",
        "# The SDRs (sdr.20.main, compiled from sdrs) must be in the state directory",
        "# before ipmi_sim starts (persist_sdr): a sensor's SDR turns its scanning on.",
        "",
        f"mc_setbmc {bmc['address']:#04x}",
        "#      addr dev-id sdrs           rev  fw  support manufacturer product",
        "mc_add " + MC_ADD.format(**bmc),
        f"sel_enable {bmc['address']:#04x} {bmc['sel_entries']} {SEL_FLAGS:#04x}",
        "",
        "#          mc   lun num type event     every ms  kind         options",
    ]
    for sensor in board["sensor"]:
        event = EVENT_THRESHOLD if is_threshold(sensor) else EVENT_SENSOR_SPECIFIC
        lines += [summary(sensor),
                  f"sensor_add {bmc['address']:#04x} 0   {sensor['number']:<3} {SENSOR_TYPES[sensor['type']]:#04x} "
                  f"{event:#04x} poll {bmc['poll_ms']} {sensor['poll']}"]
    lines += ["", f"mc_enable {bmc['address']:#04x}"]
    return "\n".join(lines) + "\n"


# ---- the SDRs ------------------------------------------------------------------------


def field(name, value):
    """A field of an SDR, its value at the fourth tab stop, as sdrcomp's
    own examples are laid out."""
    column, tabs = 8 + len(name), 0
    while column < 32 or tabs == 0:
        column, tabs = (column // 8 + 1) * 8, tabs + 1
    if isinstance(value, bool):
        value = "true" if value else "false"
    return f"\t{name}{chr(9) * tabs}{value}"


def owner(board, sensor):
    return [("sensor_owner_id", f"{board['bmc']['address']:#04x}"), ("sensor_owner_lun", 0),
            ("channel_number", 0), ("sensor_number", sensor["number"]), ("entity_id", sensor["entity"]),
            ("entity_instance", sensor["instance"]), ("sensor_type", sensor["type"])]


def threshold_fields(sensor):
    marks = [(name, crossing) for name, crossing in THRESHOLDS if name in sensor["thresholds"]]
    fields = [("init_scanning", True), ("init_sensor_type", True), ("default_sensor_scan_on", True),
              ("event_reading_type_code", EVENT_THRESHOLD), ("analog_data_format", "unsigned"),
              ("rate_unit", "none"), ("modifier_unit", "none"), ("percentage", False),
              ("base_unit", sensor["unit"]), ("modifier_unit_code", "unspecified"), ("linearization", "linear"),
              ("m", sensor["m"]), ("tolerance", 0), ("b", sensor["b"]), ("accuracy", 1), ("accuracy_exp", 0),
              ("sensor_direction", "input"), ("r_exp", sensor["r_exp"]), ("b_exp", sensor["b_exp"]),
              ("sensor_maximum", 255), ("sensor_minimum", 0),
              ("init_thresholds", True), ("init_hysteresis", True), ("init_events", True),
              ("default_event_gen_on", True), ("sensor_auto_rearm", True), ("sensor_hysteresis", "readable"),
              ("sensor_threshold_access", "settable"), ("sensor_event_msg_ctrl", "per_state")]
    for name, _ in marks:
        fields += [(f"return_{name}", True), (f"{name}_thrsh_readable", True), (f"{name}_thrsh_settable", True)]
    for name, crossing in marks:
        fields += [(f"assert_{name}{crossing}", True), (f"deassert_{name}{crossing}", True)]
    fields += [(f"{name}_fthresh", value) for name, value in thresholds(sensor)]
    fields += [("positive_fhysteresis", sensor["hysteresis"]), ("negative_fhysteresis", sensor["hysteresis"])]
    return fields


def discrete_fields(sensor):
    fields = [("init_scanning", True), ("init_events", True), ("init_sensor_type", True),
              ("default_event_gen_on", True), ("default_sensor_scan_on", True),
              ("event_reading_type_code", f"{EVENT_SENSOR_SPECIFIC:#04x}")]
    for state in sensor["states"]:
        fields += [(f"assert_event{state}", True), (f"deassert_event{state}", True),
                   (f"event{state}_state_ret", True)]
    return fields


def record(record_type, fields):
    return "\n".join([f"sdr type {record_type}"] + [field(name, value) for name, value in fields] + ["endsdr"])


def sdr_text(board):
    bmc = board["bmc"]
    parts = [
        "\n".join([
            "# The SDRs of ipmi_sim's BMC, in sdrcomp's language, written by",
            f"# ipmi/board_files.py from {source_name(board)}: change that file, not this one.",
            "# The build compiles them with `sdrcomp -8` (plain ASCII names) into ipmi_sim's",
            "# persistence format, sdr.20.main, the BMC's main SDR repository.",
        ]),
        "# The MC's device locator.\n" + record(18, [
            ("device_slave_address", f"{bmc['address']:#04x}"), ("device_channel_number", 0), ("chassis", True),
            ("ipmb_event_gen", False), ("ipmb_event_recv", False), ("fru_inventory", bmc["fru_inventory"]),
            ("sel", True), ("sdr", True), ("sensor", True), ("entity_id", "system_board"), ("entity_instance", 1),
            ("id_string", f'"{bmc["name"]}"')]),
    ]
    for sensor in board["sensor"]:
        body = threshold_fields(sensor) if is_threshold(sensor) else discrete_fields(sensor)
        parts.append(f"{summary(sensor)}\n" + record(1 if is_threshold(sensor) else 2, owner(board, sensor)
                                                           + body + [("id_string", f'"{sensor["name"]}"')]))
    return "\n\n".join(parts) + "\n"


# ---- the page ------------------------------------------------------------------------


def docs_table(board):
    """docs/ipmi.md's table of the board's sensors, as the page must show it:
    the thresholds that any of its sensors has, lowest first."""
    order = (("lnr", "Lower non-recoverable"), ("lc", "Lower critical"), ("lnc", "Lower non-critical"),
             ("unc", "Upper non-critical"), ("uc", "Upper critical"), ("unr", "Upper non-recoverable"))
    shown = [(name, title) for name, title in order
             if any(is_threshold(s) and name in s["thresholds"] for s in board["sensor"])]
    rows = [["Sensor", "Reads", "Kind"] + [title for _, title in shown] + ["Hysteresis"]]
    rows.append(["---"] * len(rows[0]))
    for sensor in board["sensor"]:
        row = [f"{sensor['number']} `{sensor['name']}`", sensor["reads"], f"`{sensor['poll'].split()[0]}`"]
        if is_threshold(sensor):
            unit = UNITS_SHOWN[sensor["unit"]]
            limits = sensor["thresholds"]
            row += [f"{limits[name]:g} {unit}" if name in limits else "" for name, _ in shown]
            row.append(f"{sensor['hysteresis']:g} {unit}")
        else:
            row += [""] * (len(shown) + 1)
        rows.append(row)
    def shown_cell(cell):
        return cell if cell == "---" else f" {cell} " if cell else " "
    return "\n".join("|" + "|".join(shown_cell(cell) for cell in row) + "|" for row in rows)


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.split("\n\n")[0], file=sys.stderr)
        return 2
    try:
        board = load(arguments[0])
    except BadTable as error:
        print(f"board_files.py: {error}", file=sys.stderr)
        return 1
    out = Path(arguments[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "bmc.emu").write_text(emu_text(board))
    (out / "sdrs").write_text(sdr_text(board))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
