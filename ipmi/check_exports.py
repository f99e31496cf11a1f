#!/usr/bin/env python3
"""Checks each module's dynamic symbols against ipmi_sim.

A module must export ipmi_sim_module_init and ipmi_sim_module_print_version,
which ipmi_sim looks up by name, and nothing else but the entry points
ipmi_sim calls (ipmi_sim_module_*): its own functions stay hidden.

The module leaves ipmi_sim's functions undefined, to be bound from the
process that loads it: from the ipmi_sim executable (its emulator
functions, -rdynamic) or from the OpenIPMI libraries it links
(libIPMIlanserv). Each undefined, unversioned symbol of the module must be
defined by one of them, and each function that ipmi_sim_exports.h declares
because the installed headers do not must be defined by ipmi_sim itself;
each table it declares must be defined, by ipmi_sim or by the libraries as
the header says, with the size it gives (elements x a pointer).
Versioned symbols (name@GLIBC_2.4) come from the C library. readelf reads
any architecture's ELF files, so a cross build checks its module against
the workstation's ipmi_sim of the same release.

  check_exports.py --readelf READELF --ipmi-sim PATH --header H --module SO...
"""
import argparse
import glob
import os
import re
import subprocess
import sys


def dynamic_symbols(readelf, path, sizes=None):
    """(defined, undefined) names of an ELF file's dynamic symbols;
    undefined as (name, versioned, weak). `sizes`, when given, gets each
    defined object's size."""
    out = subprocess.run([readelf, "-W", "--dyn-syms", path], check=True,
                         capture_output=True, text=True).stdout
    defined, undefined = set(), []
    for line in out.splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) < 8 or not fields[0].endswith(":") or not fields[0][:-1].isdigit():
            continue
        kind, bind, ndx, name = fields[3], fields[4], fields[6], fields[7]
        base = name.split("@")[0]
        if ndx == "UND":
            if base:
                undefined.append((base, "@" in name, bind == "WEAK"))
        elif kind != "SECTION":
            defined.add(base)
            if sizes is not None and kind == "OBJECT":
                sizes[base] = int(fields[2], 0)
    return defined, undefined


def needed(readelf, path):
    out = subprocess.run([readelf, "-W", "-d", path], check=True,
                         capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    return header[4:6], header[18:20]  # class and data, e_machine


def find_library(name, like):
    """The library the dynamic loader would find for a program like `like`:
    the same ELF class and machine, in the usual directories."""
    directories = (glob.glob("/lib/*-linux-gnu*") + glob.glob("/usr/lib/*-linux-gnu*")
                   + ["/lib", "/usr/lib", "/lib64", "/usr/lib64"])
    for directory in directories:
        candidate = os.path.join(directory, name)
        if os.path.isfile(candidate) and machine(candidate) == machine(like):
            return candidate
    return None


def declared(header):
    """The names in the header's IPMI_SIM_UNDECLARED_EXPORTS list."""
    text = open(header).read()
    body = re.search(r"#define IPMI_SIM_UNDECLARED_EXPORTS\(X\)(.*?)\n\n", text, re.S)
    if not body:
        sys.exit(f"{header}: no IPMI_SIM_UNDECLARED_EXPORTS list")
    return re.findall(r"\bX\([^,]+,\s*(\w+)\s*,", body.group(1))


def declared_tables(header, list_name):
    """(name, elements) of the header's table list `list_name`."""
    text = open(header).read()
    body = re.search(r"#define " + list_name + r"\(X\)(.*?)\n\n", text, re.S)
    if not body:
        sys.exit(f"{header}: no {list_name} list")
    return [(name, int(count)) for name, count in
            re.findall(r"\bX\([^,]+,\s*(\w+)\s*,\s*(\d+)\s*\)", body.group(1))]


def ipmi_sim_symbols(readelf, ipmi_sim):
    """What ipmi_sim and the OpenIPMI libraries it links export: (ipmi_sim's
    names, every name, ipmi_sim's objects' sizes, the libraries' objects'
    sizes)."""
    program_sizes, library_sizes = {}, {}
    program, _ = dynamic_symbols(readelf, ipmi_sim, program_sizes)
    everything = set(program)
    for name in needed(readelf, ipmi_sim):
        if not name.startswith("libOpenIPMI") and not name.startswith("libIPMI"):
            continue
        path = find_library(name, ipmi_sim)
        if path is None:
            sys.exit(f"check_exports: {ipmi_sim} needs {name}, which is not installed")
        everything |= dynamic_symbols(readelf, path, library_sizes)[0]
    return program, everything, program_sizes, library_sizes


def declaration_problems(header, ipmi_sim, program, program_sizes, library_sizes, pointer):
    """The header's declarations of functions and tables that ipmi_sim and
    its libraries do not export as declared."""
    problems = []
    for list_name, sizes, where in (("IPMI_SIM_UNDECLARED_TABLES", program_sizes, ipmi_sim),
                                    ("IPMI_LANSERV_UNDECLARED_TABLES", library_sizes, "the OpenIPMI libraries")):
        for name, elements in declared_tables(header, list_name):
            if name not in sizes:
                problems.append(f"{name} (declared in {os.path.basename(header)}) is not a table that "
                                f"{where} exports: read the declarations again against this release")
            elif sizes[name] != elements * pointer:
                problems.append(f"{name} is {sizes[name]} bytes in {where}, not {elements} pointers: "
                                "read the declarations again against this release")
    for name in declared(header):
        if name not in program:
            problems.append(f"{name} (declared in {os.path.basename(header)}) is not exported by "
                            f"{ipmi_sim}: read the declarations again against this release")
    return problems


def module_problems(readelf, module, ipmi_sim, everything):
    """What a module exports beyond ipmi_sim's entry points, or calls that
    ipmi_sim and its libraries do not define."""
    problems = []
    exported, undefined = dynamic_symbols(readelf, module)
    for name in ("ipmi_sim_module_init", "ipmi_sim_module_print_version"):
        if name not in exported:
            problems.append(f"{os.path.basename(module)} does not export {name}")
    for name in sorted(n for n in exported if not n.startswith("ipmi_sim_module_")):
        problems.append(f"{os.path.basename(module)} exports {name}, which is not an entry point of ipmi_sim's")
    for name, versioned, weak in undefined:
        if not versioned and not weak and name not in everything:
            problems.append(f"{name}, which {os.path.basename(module)} calls, is defined neither by "
                            f"{ipmi_sim} nor by the OpenIPMI libraries it links")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readelf", required=True)
    parser.add_argument("--ipmi-sim", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--module", required=True, nargs="+")
    args = parser.parse_args()

    program, everything, program_sizes, library_sizes = ipmi_sim_symbols(args.readelf, args.ipmi_sim)
    pointer = 8 if machine(args.ipmi_sim)[0][0] == 2 else 4  # ELFCLASS64, else ELFCLASS32
    problems = declaration_problems(args.header, args.ipmi_sim, program, program_sizes, library_sizes, pointer)
    for module in args.module:
        problems += module_problems(args.readelf, module, args.ipmi_sim, everything)
    if problems:
        print("\n".join(f"check_exports: {p}" for p in problems), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
