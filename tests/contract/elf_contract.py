#!/usr/bin/env python3
"""Checks built binaries as a host process sees them, through the
toolchain's readelf.

  elf_contract.py library --readelf R --functions E1,E2,... --objects O1,... \
                  --driver-functions F1,F2,... \
                  [--float-abi {soft,hard} --max-cpu-arch A] LIB
  elf_contract.py marked --readelf R --functions E1,E2,... --objects O1,... OBJ...
  elf_contract.py driver-library --readelf R --functions F1,F2,... LIB
  elf_contract.py copy-reloc --readelf R EXE

`library` checks libvesmora.so.1: its soname, its dependencies, its exported
dynamic symbols (against libvesmora's export list, drivers/export_list.h:
its functions and its data objects as the build reads them) and imported
ones (against the driver functions, the entries of drivers/driver_list.h),
its relocations and its dynamic flags. `marked` checks the library's object
files: the definitions they mark for export (global, default visibility)
are exactly the export list, so that a source's VESMORA_EXPORT that the list
lacks, which the linker's export map hides, is named. `driver-library`
checks a driver library (the open Linux ones): its soname is its file name,
it exports exactly the given functions, and it has no text relocations.
`library` and `driver-library` hold the libc-only rule: libc.so.6 is the
one NEEDED entry, so libstdc++, libm or libgcc_s is a fault like any other,
named. `copy-reloc` checks that a non-PIE host executable holds a copy
relocation of EnDisI2CBusFlag. Every failure names what is extra, missing or
wrong; the exit status is 1 if any check failed.
"""
import argparse
import os
import re
import subprocess
import sys

SONAME = "libvesmora.so.1"
NEEDED = ["libc.so.6"]
# The data object of the export list that hosts write, reached through its
# symbol (the relocation checks below).
FLAG = "EnDisI2CBusFlag"
EXPORT_LIST = "drivers/export_list.h"

# C library functions the code calls or the compiler emits calls to.
LIBC_ALLOWED = {
    "sprintf", "puts", "pthread_mutex_lock", "pthread_mutex_unlock",
    "memcpy", "memset", "memmove",
}
# Only the x86-64 build uses -fstack-protector-strong.
LIBC_ALLOWED_X86_64 = {"__stack_chk_fail"}
# Weak references of the C runtime's start files; unresolved is fine.
RUNTIME_WEAK = {
    "__cxa_finalize", "__gmon_start__",
    "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
}

# Tag_CPU_arch values in the order of the ARM build attributes; the armel
# library must stay loadable on ARMv5TE cores, the armhf one on ARMv7.
ARM_ARCHS = ["v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2", "v6K", "v7"]

# The oldest ARM glibc symbol versions are GLIBC_2.4; anything newer would
# keep the library off older board userlands.
ARM_MAX_GLIBC = (2, 4)

# Relocations through which the library may refer to the flag's symbol, so
# that a host's copy of it (or any interposing definition) is the one used.
FLAG_RELOCATIONS = {"R_X86_64_GLOB_DAT", "R_X86_64_64", "R_ARM_GLOB_DAT", "R_ARM_ABS32"}
COPY_RELOCATIONS = {"R_X86_64_COPY", "R_ARM_COPY", "R_386_COPY"}


def readelf(tool, *args):
    result = subprocess.run([tool, "-W", *args], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{tool} {' '.join(args)} failed:\n{result.stderr}")
    return result.stdout


class Checks:
    def __init__(self):
        self.failures = []

    def fail(self, message):
        self.failures.append(message)
        print(f"FAIL: {message}")

    def ok(self, message):
        print(f"ok:   {message}")

    def compare_sets(self, what, plural, actual, expected):
        extra = sorted(actual - expected)
        missing = sorted(expected - actual)
        for name in extra:
            self.fail(f"extra {what}: {name}")
        for name in missing:
            self.fail(f"missing {what}: {name}")
        if not extra and not missing:
            self.ok(f"{plural}: exactly the {len(expected)} expected")

    def finish(self):
        if self.failures:
            print(f"{len(self.failures)} check(s) failed")
            return 1
        print("all checks passed")
        return 0


def dynamic_entries(tool, path):
    """(tag, value) pairs of the dynamic section."""
    entries = []
    for line in readelf(tool, "-d", path).splitlines():
        m = re.match(r"\s*0x[0-9a-f]+\s+\((\w+)\)\s+(.*)$", line)
        if m:
            entries.append((m.group(1), m.group(2).strip()))
    return entries


def dynamic_symbols(tool, path, table="--dyn-syms"):
    """Global and weak symbols of .dynsym (or, with table "-s", of every
    symbol table, as an object file has) as dicts."""
    symbols = []
    for line in readelf(tool, table, path).splitlines():
        fields = line.split()
        if len(fields) < 8 or not fields[0].endswith(":") or not fields[0][:-1].isdigit():
            continue
        _, value, size, kind, bind, vis, ndx, name = fields[:8]
        if bind == "LOCAL":
            continue
        version = ""
        if "@" in name:
            name, _, version = name.partition("@")
            version = version.lstrip("@")
        symbols.append({"name": name, "version": version, "size": int(size, 0),
                        "type": kind, "bind": bind, "vis": vis, "defined": ndx != "UND"})
    return symbols


def relocations(tool, path):
    """(type, symbol name) of every dynamic relocation."""
    relocs = []
    for line in readelf(tool, "-r", path).splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[2].startswith("R_"):
            symbol = fields[4] if len(fields) >= 5 else ""
            relocs.append((fields[2], symbol.partition("@")[0]))
    return relocs


def glibc_version(version):
    m = re.fullmatch(r"GLIBC_(\d+)\.(\d+)(?:\.(\d+))?", version)
    return tuple(int(x) for x in m.groups() if x is not None) if m else None


def dynamic_value(value):
    """The name in brackets of a NEEDED or SONAME entry."""
    return re.sub(r".*\[(.*)\].*", r"\1", value)


def dynamic_flags(dynamic):
    """The dynamic section's tags, and the words of its FLAGS and FLAGS_1."""
    tags = {t for t, _ in dynamic}
    words = set()
    for t, v in dynamic:
        if t in ("FLAGS", "FLAGS_1"):
            words.update(v.replace("Flags:", "").split())
    return tags, words


def check_soname(checks, dynamic, expected):
    sonames = [dynamic_value(v) for t, v in dynamic if t == "SONAME"]
    if sonames == [expected]:
        checks.ok(f"SONAME {expected}")
    else:
        checks.fail(f"SONAME: expected {expected}, found {sonames or 'none'}")


def check_needed(checks, dynamic):
    """The libc-only rule: the binary is linked without the C++ runtime, so
    libstdc++ (or libm, libgcc_s, the loader) is an extra entry, named."""
    needed = {dynamic_value(v) for t, v in dynamic if t == "NEEDED"}
    for name in sorted(needed - set(NEEDED)):
        checks.fail(f"extra NEEDED entry: {name} ({' '.join(NEEDED)} is the only library "
                    "it may need)")
    for name in sorted(set(NEEDED) - needed):
        checks.fail(f"missing NEEDED entry: {name}")
    if needed == set(NEEDED):
        checks.ok(f"NEEDED entries: {', '.join(NEEDED)} alone")


def check_no_text_relocations(checks, dynamic):
    tags, words = dynamic_flags(dynamic)
    if "TEXTREL" in tags or "TEXTREL" in words:
        checks.fail("text relocations: DT_TEXTREL or DF_TEXTREL is set (code not position-independent)")
    else:
        checks.ok("no text relocations")


def check_exports(checks, defined, functions, objects=frozenset()):
    """The defined dynamic symbols are exactly the functions and objects
    given: unversioned, GLOBAL DEFAULT, the functions FUNC."""
    exported = functions | objects
    checks.compare_sets("exported symbol", "exported symbols", {s["name"] for s in defined}, exported)
    for s in defined:
        if s["name"] not in exported:
            continue
        if s["version"]:
            checks.fail(f"exported symbol {s['name']} carries version {s['version']}; "
                        "the export list is unversioned")
        if s["vis"] != "DEFAULT" or s["bind"] != "GLOBAL":
            checks.fail(f"exported symbol {s['name']} is {s['bind']} {s['vis']}, "
                        "expected GLOBAL DEFAULT")
        if s["name"] in functions and s["type"] != "FUNC":
            checks.fail(f"exported symbol {s['name']} is {s['type']}, expected FUNC")


def function_list(text):
    """A comma-separated list of names as a set; empty for none."""
    return {name for name in text.split(",") if name}


def export_list(text):
    """The names of a part of the export list, of which none is empty."""
    names = function_list(text)
    if not names:
        sys.exit(f"no export given: the build passes those of {EXPORT_LIST}")
    return names


def check_library(args):
    tool, lib = args.readelf, args.path
    checks = Checks()
    header = readelf(tool, "-h", lib)
    machine = re.search(r"Machine:\s+(.*)", header).group(1).strip()
    arm = machine == "ARM"
    x86_64 = "X86-64" in machine
    print(f"{lib}: {machine}")

    # Float ABI of the ARM builds: armel is soft-float, armhf hard-float.
    if args.float_abi != "none":
        flags = re.search(r"Flags:\s+(.*)", header).group(1)
        wanted = f"{args.float_abi}-float ABI"
        if wanted in flags:
            checks.ok(f"ELF flags: {flags.strip()}")
        else:
            checks.fail(f"float ABI: expected '{wanted}', ELF flags are '{flags.strip()}'")
        attrs = readelf(tool, "-A", lib)
        cpu = re.search(r"Tag_CPU_arch:\s+(\S+)", attrs)
        arch = cpu.group(1) if cpu else "not recorded"
        if args.max_cpu_arch:
            if arch in ARM_ARCHS and ARM_ARCHS.index(arch) <= ARM_ARCHS.index(args.max_cpu_arch):
                checks.ok(f"CPU architecture {arch}, runs on {args.max_cpu_arch} cores")
            else:
                checks.fail(f"CPU architecture {arch} is newer than {args.max_cpu_arch}")
        else:
            print(f"      CPU architecture: {arch}")

    # Soname and dependencies.
    dynamic = dynamic_entries(tool, lib)
    check_soname(checks, dynamic, SONAME)
    check_needed(checks, dynamic)

    # Text relocations and symbolic binding.
    check_no_text_relocations(checks, dynamic)
    tags, flag_words = dynamic_flags(dynamic)
    # Lazy binding: a host may load its driver libraries after this one,
    # before its first call, which -z now (a hardened toolchain's default)
    # would break at load time.
    bind_now = sorted({"BIND_NOW"} & tags) + sorted({"BIND_NOW", "NOW"} & flag_words)
    if bind_now:
        checks.fail(f"immediate binding: {', '.join(bind_now)} is set (-z now); the driver "
                    "functions would have to be loaded before the library")
    else:
        checks.ok("no DT_BIND_NOW / DF_BIND_NOW / DF_1_NOW: driver functions bind lazily")
    if "SYMBOLIC" in tags or "SYMBOLIC" in flag_words:
        checks.fail("symbolic binding: DT_SYMBOLIC or DF_SYMBOLIC is set (-Bsymbolic); "
                    f"a host's {FLAG} would no longer be the library's")
    else:
        checks.ok("no DT_SYMBOLIC / DF_SYMBOLIC")

    symbols = dynamic_symbols(tool, lib)
    defined = [s for s in symbols if s["defined"]]
    undefined = [s for s in symbols if not s["defined"]]

    # Exports: exactly the list, unversioned, default visibility, right kind.
    check_exports(checks, defined, export_list(args.functions), export_list(args.objects))
    flag = next((s for s in defined if s["name"] == FLAG), None)
    if flag:
        if flag["type"] == "OBJECT" and flag["size"] == 4:
            checks.ok(f"{FLAG}: 4-byte OBJECT, {flag['bind']} {flag['vis']}")
        else:
            checks.fail(f"{FLAG}: expected a 4-byte OBJECT, found {flag['size']}-byte {flag['type']}")

    # Imports: the drivers, strong, plus the C library and runtime allowances.
    drivers = function_list(args.driver_functions)
    if not drivers:
        sys.exit("--driver-functions: no driver function given")
    allowed = LIBC_ALLOWED | RUNTIME_WEAK | (LIBC_ALLOWED_X86_64 if x86_64 else set())
    names = {s["name"] for s in undefined}
    for name in sorted(names - drivers - allowed):
        checks.fail(f"extra undefined symbol: {name}")
    for name in sorted(drivers - names):
        checks.fail(f"missing undefined driver function: {name} (drivers/driver_list.h lists "
                    "it, but no operation of the library calls it)")
    for s in undefined:
        if s["name"] in drivers and (s["bind"] != "GLOBAL" or s["version"]):
            checks.fail(f"driver function {s['name']} must be a strong, unversioned reference "
                        f"(found {s['bind']} {s['version'] or 'unversioned'})")
        if s["name"] in RUNTIME_WEAK and s["bind"] != "WEAK":
            checks.fail(f"runtime symbol {s['name']} must stay a weak reference")
    if drivers <= names and not names - drivers - allowed:
        others = sorted(names - drivers)
        checks.ok(f"undefined symbols: the {len(drivers)} driver functions and "
                  f"{len(others)} allowed C library/runtime symbols ({', '.join(others)})")

    # Symbol versions required from the C library.
    versions = {s["version"] for s in undefined if s["version"]}
    parsed = sorted((v for v in versions if glibc_version(v)), key=glibc_version)
    for v in sorted(versions - set(parsed)):
        checks.fail(f"unexpected symbol version required: {v}")
    highest = parsed[-1] if parsed else "none"
    print(f"      highest symbol version required: {highest}")
    if arm:
        newer = [v for v in parsed if glibc_version(v) > ARM_MAX_GLIBC]
        if newer:
            users = sorted(s["name"] for s in undefined if s["version"] in newer)
            checks.fail(f"symbol version newer than GLIBC_2.4 required: {', '.join(newer)} "
                        f"(by {', '.join(users)})")
        else:
            checks.ok("no symbol version newer than GLIBC_2.4")

    # The flag is reached through its symbol, not a private alias.
    flag_relocs = {t for t, sym in relocations(tool, lib) if sym == FLAG}
    if flag_relocs & FLAG_RELOCATIONS:
        checks.ok(f"{FLAG} referenced through {', '.join(sorted(flag_relocs))}")
    else:
        checks.fail(f"{FLAG} has no GLOB_DAT/ABS32 relocation against its symbol "
                    f"(found {sorted(flag_relocs) or 'none'}): the library binds it to "
                    "itself and ignores a host's copy")
    return checks.finish()


def check_driver_library(args):
    checks = Checks()
    lib = args.path
    print(f"{lib}: a driver library")
    dynamic = dynamic_entries(args.readelf, lib)
    check_soname(checks, dynamic, os.path.basename(lib))
    check_needed(checks, dynamic)
    check_no_text_relocations(checks, dynamic)
    defined = [s for s in dynamic_symbols(args.readelf, lib) if s["defined"]]
    check_exports(checks, defined, function_list(args.functions))
    return checks.finish()


def check_marked(args):
    """The library's object files define for export (GLOBAL or WEAK, DEFAULT
    visibility) exactly the names of the export list, each in one of them."""
    checks = Checks()
    functions, objects = export_list(args.functions), export_list(args.objects)
    listed = functions | objects
    marked = {}
    for path in args.paths:
        for s in dynamic_symbols(args.readelf, path, "-s"):
            if s["defined"] and s["vis"] == "DEFAULT":
                marked.setdefault(s["name"], []).append(os.path.basename(path))
    print(f"{len(args.paths)} object files")
    for name in sorted(set(marked) - listed):
        checks.fail(f"{name} is marked for export in {', '.join(marked[name])} (VESMORA_EXPORT "
                    f"or VESMORA_VISIBLE) but not in {EXPORT_LIST}: the export map hides it")
    for name in sorted(listed - set(marked)):
        checks.fail(f"{name} is in {EXPORT_LIST} but no source defines it for export "
                    "(VESMORA_EXPORT)")
    for name in sorted(n for n in set(marked) & listed if len(marked[n]) > 1):
        checks.fail(f"{name} is defined for export in {', '.join(marked[name])}")
    if set(marked) == listed:
        checks.ok(f"marked for export: exactly the {len(listed)} names of {EXPORT_LIST}")
    return checks.finish()


def check_copy_reloc(args):
    checks = Checks()
    header = readelf(args.readelf, "-h", args.path)
    kind = re.search(r"Type:\s+(\S+)", header).group(1)
    if kind != "EXEC":
        checks.fail(f"{args.path} is {kind}, expected a non-PIE EXEC")
    found = {t for t, sym in relocations(args.readelf, args.path) if sym == FLAG}
    if found & COPY_RELOCATIONS:
        checks.ok(f"{FLAG} has a copy relocation in the host: {', '.join(sorted(found))}")
    else:
        checks.fail(f"no copy relocation of {FLAG} in {args.path} (found {sorted(found) or 'none'})")
    return checks.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    # What every command takes, and the export list's two halves.
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--readelf", default="readelf")
    exports = argparse.ArgumentParser(add_help=False)
    exports.add_argument("--functions", required=True,
                         help="the functions of the export list, comma-separated")
    exports.add_argument("--objects", required=True,
                         help="the data objects of the export list, comma-separated")
    lib = sub.add_parser("library", parents=[common, exports])
    lib.add_argument("--driver-functions", required=True,
                     help="the driver functions the library calls, comma-separated")
    lib.add_argument("--float-abi", choices=["none", "soft", "hard"], default="none")
    lib.add_argument("--max-cpu-arch", choices=ARM_ARCHS,
                     help="ARM: newest Tag_CPU_arch the library may need")
    lib.add_argument("path")
    driver = sub.add_parser("driver-library", parents=[common])
    driver.add_argument("--functions", required=True,
                        help="the functions it exports, comma-separated")
    driver.add_argument("path")
    marked = sub.add_parser("marked", parents=[common, exports])
    marked.add_argument("paths", nargs="+", metavar="OBJ")
    exe = sub.add_parser("copy-reloc", parents=[common])
    exe.add_argument("path")
    args = parser.parse_args()
    run = {"library": check_library, "marked": check_marked,
           "driver-library": check_driver_library, "copy-reloc": check_copy_reloc}
    return run[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
