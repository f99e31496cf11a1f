"""The kernel modules a machine loads, found in a Debian kernel package's
tree and put in load order from the dependencies their modinfo names."""

import lzma
import struct

from . import Failure


def modinfo(data):
    """The key=value strings of a module's .modinfo ELF section."""
    if data[:4] != b"\x7fELF":
        raise Failure("not an ELF module")
    wide = data[4] == 2  # ELFCLASS64
    if wide:
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    else:
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)

    def section(index):
        base = shoff + index * shentsize
        if wide:
            name, _, _, _, offset, size = struct.unpack_from("<IIQQQQ", data, base)
        else:
            name, _, _, _, offset, size = struct.unpack_from("<IIIIII", data, base)
        return name, offset, size

    _, names_offset, _ = section(shstrndx)
    for index in range(shnum):
        name, offset, size = section(index)
        end = data.index(b"\0", names_offset + name)
        if data[names_offset + name:end] == b".modinfo":
            fields = data[offset:offset + size].split(b"\0")
            return dict(f.decode().split("=", 1) for f in fields if b"=" in f)
    return {}


def module_data(path):
    data = path.read_bytes()
    return lzma.decompress(data) if path.suffix == ".xz" else data


def resolve_modules(kernel_tree, wanted):
    """The kernel release, and the modules to load in order, each after the
    modules it depends on (from its modinfo): (path under the release's
    directory, the paths it depends on, module bytes, parameters)."""
    (modules_dir,) = (kernel_tree / "lib" / "modules").iterdir()
    index = {}
    for path in (modules_dir / "kernel").rglob("*.ko*"):
        index[path.name.split(".ko")[0].replace("-", "_")] = path
    ordered, paths = [], {}

    def visit(name, parameters):
        key = name.replace("-", "_")
        if key in paths:
            return paths[key]
        if key not in index:
            raise Failure(f"kernel module {name} not found in {modules_dir}")
        data = module_data(index[key])
        depends = [visit(d, "") for d in modinfo(data).get("depends", "").split(",") if d]
        paths[key] = str(index[key].relative_to(modules_dir)).split(".ko")[0] + ".ko"
        ordered.append((paths[key], depends, data, parameters))
        return paths[key]

    for entry in wanted:
        name, _, parameters = entry.partition(" ")
        visit(name, parameters)
    return modules_dir.name, ordered
