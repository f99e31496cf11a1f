"""docs/ipmi.md's tables held to the declarations they describe: the OEM
commands to ipmi/oem_commands.h (as the build reads it, oem_commands.txt).
No ipmi_sim runs here. Run by CTest (ipmi.Tables) with VESMORA_IPMI_BUILD
set to the build directory.
"""
import os
import re
import unittest
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]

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


if __name__ == "__main__":
    unittest.main()
