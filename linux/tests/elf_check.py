#!/usr/bin/env python3
"""Checks one Linux driver library as a host process sees it.

  elf_check.py --readelf R --functions F1,F2,... LIB

The only NEEDED entry may be libc.so.6: the libraries are built without the
C++ runtime, so libstdc++, libm and libgcc_s are faults like any other. The
defined dynamic symbols must be exactly the given functions, global,
default visibility, unversioned functions; the soname is the file's name and there are no text
relocations. Every failure is named; the exit status is 1 if any check failed.
"""
import argparse
import os
import re
import subprocess
import sys

ALLOWED_NEEDED = {"libc.so.6"}


def readelf(tool, *args):
    result = subprocess.run([tool, "-W", *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} failed:\n{result.stderr}")
    return result.stdout


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--functions", required=True)
    parser.add_argument("path")
    args = parser.parse_args()
    expected = set(args.functions.split(","))
    failures = []

    dynamic = []
    for line in readelf(args.readelf, "-d", args.path).splitlines():
        m = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$", line)
        if m:
            dynamic.append((m.group(1), m.group(2)))
    value = lambda v: re.sub(r".*\[(.*)\].*", r"\1", v)
    needed = {value(v) for t, v in dynamic if t == "NEEDED"}
    for name in sorted(needed - ALLOWED_NEEDED):
        failures.append(f"NEEDED {name} is not in {sorted(ALLOWED_NEEDED)}")
    print(f"NEEDED: {', '.join(sorted(needed)) or 'none'}")
    sonames = [value(v) for t, v in dynamic if t == "SONAME"]
    if sonames != [os.path.basename(args.path)]:
        failures.append(f"SONAME {sonames} is not {os.path.basename(args.path)}")
    flags = " ".join(v for t, v in dynamic if t in ("FLAGS", "FLAGS_1"))
    if any(t == "TEXTREL" for t, _ in dynamic) or "TEXTREL" in flags:
        failures.append("text relocations")

    defined = {}
    for line in readelf(args.readelf, "--dyn-syms", args.path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].rstrip(":").isdigit():
            continue
        _, _, _, kind, bind, vis, ndx, name = fields[:8]
        if bind == "LOCAL" or ndx == "UND":
            continue
        defined[name] = (kind, bind, vis)
    names = {n.partition("@")[0] for n in defined}
    for name in sorted(names - expected):
        failures.append(f"extra exported symbol {name}")
    for name in sorted(expected - names):
        failures.append(f"missing exported function {name}")
    for name, (kind, bind, vis) in sorted(defined.items()):
        if "@" in name:
            failures.append(f"exported symbol {name} carries a version")
        if (kind, bind, vis) != ("FUNC", "GLOBAL", "DEFAULT"):
            failures.append(f"exported symbol {name} is {kind} {bind} {vis}")
    print(f"exports: {', '.join(sorted(names))}")

    for f in failures:
        print(f"FAIL: {f}")
    print("all checks passed" if not failures else f"{len(failures)} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
