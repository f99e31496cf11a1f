"""docs/ipmi.md's tables held to the declarations they describe: the OEM
commands to ipmi/oem_commands.h (as the build reads it, oem_commands.txt),
each board's sensors to its ipmi/BOARD/bmc.toml. No ipmi_sim runs here. Run
by CTest (ipmi.Tables) with VESMORA_IPMI_BUILD set to the build directory.
"""
import os
import re
import sys
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "ipmi"))
import board_files  # noqa: E402

BUILD = Path(os.environ.get("VESMORA_IPMI_BUILD", SOURCE / "build" / "default"))
PAGE = SOURCE / "docs" / "ipmi.md"


def section(text, title):
    """The lines of the page's section `## title`, up to the next one."""
    match = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if match is None:
        raise AssertionError(f"{PAGE} has no section '## {title}'")
    return match.group(1)


def table_after(text, marker):
    """The markdown table that follows the first line holding `marker`
    (None without such a line)."""
    lines = text.splitlines()
    start = next((k for k, line in enumerate(lines) if marker in line), None)
    if start is None:
        return None
    rows = []
    for line in lines[start + 1:]:
        if line.startswith("|"):
            rows.append(line)
        elif rows:
            break
    return "\n".join(rows)


def cells(row):
    return [cell.strip() for cell in row.strip().strip("|").split("|")]


def byte_count(description):
    """How many bytes a cell of the OEM table describes: each item of its
    list is a byte, unless it says "(N bytes"."""
    items, depth, item = [], 0, ""
    for character in description:
        depth += {"(": 1, ")": -1}.get(character, 0)
        if character == "," and depth == 0:
            items.append(item)
            item = ""
        else:
            item += character
    items.append(item)
    count = 0
    for item in (i.strip() for i in items if i.strip()):
        sized = re.search(r"\((\d+) bytes", item)
        count += int(sized.group(1)) if sized else 1
    return count


class Tables(unittest.TestCase):
    def test_the_oem_table_has_each_command_of_the_list_and_no_other(self):
        listed = {}
        for line in (BUILD / "ipmi" / "oem_commands.txt").read_text().splitlines():
            code, name, request, answer, _access = line.split()
            listed[int(code, 16)] = (name.replace("_", " "), int(request), int(answer))
        table = table_after(section(PAGE.read_text(), "OEM commands"), "Network function 0x36")
        self.assertIsNotNone(table, f"{PAGE}, 'OEM commands': no table after 'Network function 0x36'")
        rows = table.splitlines()[2:]
        shown = {}
        for row in rows:
            command, request, answer, _call = cells(row)
            code, name = command.split(" ", 1)
            shown[int(code, 16)] = (name.lower(), byte_count(request), byte_count(answer))
        problems = [f"0x{code:02x} {listed[code][0]}: no row on the page" for code in listed if code not in shown]
        problems += [f"0x{code:02x} {shown[code][0]}: on the page, not in ipmi/oem_commands.h"
                     for code in shown if code not in listed]
        for code in sorted(listed.keys() & shown.keys()):
            (name, request, answer), (page_name, page_request, page_answer) = listed[code], shown[code]
            for what, theirs, ours in (("name", page_name, name), ("request bytes", page_request, request),
                                       ("answer bytes", page_answer, answer)):
                if theirs != ours:
                    problems.append(f"0x{code:02x}: the page's {what} {theirs}, ipmi/oem_commands.h's {ours}")
        self.assertEqual([], problems, f"{PAGE}, 'OEM commands'")
        self.assertEqual(sorted(shown), list(shown), "the page's rows in the order of their codes")

    def test_each_board_s_sensors_are_on_the_page_as_its_table_has_them(self):
        configurations = section(PAGE.read_text(), "The two configurations")
        for table in sorted(SOURCE.glob("ipmi/*/bmc.toml")):
            with self.subTest(board=table.parent.name):
                wanted = board_files.docs_table(board_files.load(table))
                shown = table_after(configurations, f"`ipmi/{table.parent.name}/bmc.toml`")
                self.assertEqual(wanted, shown, f"{PAGE}, 'The two configurations': after a line naming "
                                                f"`ipmi/{table.parent.name}/bmc.toml`, the table\n{wanted}\n")


class BoardTable(unittest.TestCase):
    """What board_files.py refuses of a table, naming the fault."""

    GOOD = """
[bmc]
address = 0x20
product = 0x5653
name = "a BMC"
fru_inventory = false
sel_entries = 10
poll_ms = 1000

[[sensor]]
number = 1
name = "Temp"
reads = "a register"
poll = "vesmora_i2c bus=1 addr=0x48 reg=0"
type = "Temperature"
entity = "system_board"
instance = 1
unit = "degrees_C"
m = 1
b = 0
b_exp = 0
r_exp = 0
thresholds = { uc = 90 }
hysteresis = 1
"""

    def load(self, text):
        return board_files.parse(text, "bmc.toml")

    def test_a_good_table_writes_both_files(self):
        board = self.load(self.GOOD)
        self.assertIn("sensor_add 0x20 0   1   0x01 0x01 poll 1000 vesmora_i2c bus=1 addr=0x48 reg=0",
                      board_files.emu_text(board))
        sdrs = board_files.sdr_text(board)
        for line in ("\tuc_fthresh\t\t90", "\tassert_ucgh\t\ttrue", '\tid_string\t\t"Temp"'):
            self.assertIn(line, sdrs)
        self.assertNotIn("lnc", sdrs)

    def test_a_bad_table_is_refused_with_what_is_wrong(self):
        cases = [
            ("number = 1\n", "number = 1\nnumbr = 2\n", "sensor 1: has no field numbr"),
            ("hysteresis = 1\n", "", "sensor 1: needs hysteresis"),
            ('type = "Temperature"', 'type = "Voltage"', "type Voltage: board_files.py knows"),
            ("thresholds = { uc = 90 }", "thresholds = { ucr = 90 }", "thresholds are lnc, lc"),
            ('name = "Temp"', 'name = "A name too long for it"', "is not ASCII of at most 16 bytes"),
            ("sel_entries = 10\n", "", "[bmc]: needs sel_entries"),
        ]
        for old, new, reason in cases:
            with self.subTest(reason=reason):
                with self.assertRaises(board_files.BadTable) as refused:
                    self.load(self.GOOD.replace(old, new, 1))
                self.assertIn(reason, str(refused.exception))
        with self.assertRaises(board_files.BadTable) as refused:
            self.load(self.GOOD + self.GOOD[self.GOOD.index("[[sensor]]"):].replace('"Temp"', '"Other"'))
        self.assertIn("two sensors have the number 1", str(refused.exception))


if __name__ == "__main__":
    unittest.main()
