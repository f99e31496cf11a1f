#!/usr/bin/env python3
"""Boots emulated machines under QEMU and runs the guest-side checks in them.

    vm/run.py                      every machine, every check; prints each machine's
                                   time, then "N passed, M failed"
    vm/run.py --machine ast2600    one machine
    vm/run.py --check 20-gpio      only the check files whose names match
    vm/run.py --shell              a shell in the guest (stimuli still answered)
    vm/run.py --plant-fault temperature   proves that a wrong reading fails the run

For each machine the harness
  1. fetches its Debian packages with `apt-get download` into a cache directory
     ($VESMORA_VM_CACHE, else $XDG_CACHE_HOME/vesmora/vm, else ~/.cache/vesmora/vm),
     unpacks each with `dpkg -x` beside it, and reuses both on later runs; a
     machine that no Debian kernel boots gets one built from Debian's kernel
     source with a configuration fragment of vm/kernel/, cached there too;
  2. builds the project's preset when the machine needs it (configuring it when
     the build directory is missing) and puts what ships into a staging root
     under build/vm/MACHINE: the project's Debian packages of the machine's
     architecture (scripts/packages.sh, which reuses packages built from the
     same files), unpacked with `dpkg-deb -x`, or for a machine without them
     the preset's components with `cmake --install`;
  3. writes an initramfs (newc cpio, written here) from those trees, the kernel
     modules the machine loads, the test programs it copies and vm/guest/;
  4. boots QEMU with the console on a pipe and QMP on a socket, answers the
     guest's requests for host-side stimuli (qom-set) through QMP, and reads the
     results from console lines that start with the guest's prefix;
  5. ends its QEMU by PID in every case: all checks done, a time limit, a
     failure, Ctrl-C or SIGTERM (and the kernel kills it should the harness die).

The guest side lives in vm/guest/: init.sh (the guest's /init), lib.sh (helpers
that checks source) and one folder per machine with its setup.sh and its check
files (NN-name.sh, run in name order). docs/vm.md describes the protocol.
"""

import argparse
import ctypes
import fnmatch
import hashlib
import json
import lzma
import os
import select
import shlex
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import time
import tty
from pathlib import Path

# The harness's modules are read from the source tree on every run; no
# bytecode cache is written beside them.
sys.dont_write_bytecode = True

from harness import GUEST, ROOT, Failure, Stop, as_root, log, run  # noqa: E402
from harness.machines import MACHINES, TESTS  # noqa: E402


PREFIX = "vmcheck:"  # the guest's own prefix; every other console line is ignored

# Planted faults: each proves that the harness catches a kind of error.
#   temperature  every injected temperature is 5 degrees off what the guest asked for
#   check        adds a guest check that fails
FAULTS = ("temperature", "check")


# Not copied from the userland packages: documentation, locales, charset
# converters, configuration files.
EXCLUDE = ("usr/share/*", "usr/lib/*/gconv", "usr/lib/*/gconv/*", "etc/*")


# ---- Debian packages --------------------------------------------------------


class PackageCache:
    """Debian packages downloaded once and unpacked beside the .deb files.

    debs/ARCH/NAME_VERSION_ARCH.deb and unpacked/NAME_VERSION_ARCH/. A package
    whose .deb is present is used as it is, whatever version apt offers now;
    --refresh empties the cache first.
    """

    def __init__(self, directory):
        self.directory = Path(directory)
        self.apt_updated = False

    def _debs(self, arch):
        path = self.directory / "debs" / arch
        path.mkdir(parents=True, exist_ok=True)
        return path

    def cached(self, name, arch):
        found = sorted(self._debs(arch).glob(f"{name}_*_{arch}.deb"))
        found += sorted(self._debs(arch).glob(f"{name}_*_all.deb"))
        return found[-1] if found else None

    def _ensure_architecture(self, arch):
        native = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                text=True, check=True).stdout.split()
        foreign = subprocess.run(["dpkg", "--print-foreign-architectures"],
                                 capture_output=True, text=True, check=True).stdout.split()
        if arch in native + foreign:
            return
        log(f"adding the Debian architecture {arch} (package lists only, nothing is installed)")
        run(as_root(["dpkg", "--add-architecture", arch]))
        self._update()

    def _update(self):
        if not self.apt_updated:
            log("apt-get update")
            run(as_root(["apt-get", "update", "-qq"]))
            self.apt_updated = True

    def download(self, packages, arch):
        """apt-get download of NAME or NAME=VERSION, into a scratch directory
        first so that an interrupted download leaves nothing half written."""
        self._ensure_architecture(arch)
        debs = self._debs(arch)
        command = ["apt-get", "download", "-q"]
        if os.geteuid() == 0:
            # As root apt cannot hand the download to its sandbox user in a
            # directory that user cannot write; say so instead of warning.
            command += ["-o", "APT::Sandbox::User=root"]
        command += [package.replace("=", f":{arch}=", 1) if "=" in package else f"{package}:{arch}"
                    for package in packages]
        log(f"downloading {' '.join(packages)} ({arch})")
        with tempfile.TemporaryDirectory(dir=debs) as scratch:
            attempt = subprocess.run(command, cwd=scratch, capture_output=True, text=True)
            if attempt.returncode != 0 and not self.apt_updated:
                self._update()  # the package lists may be older than the archive
                attempt = subprocess.run(command, cwd=scratch, capture_output=True, text=True)
            if attempt.returncode != 0:
                raise Failure(f"apt-get download failed:\n{attempt.stderr.strip()}")
            for deb in Path(scratch).glob("*.deb"):
                name = deb.name.split("_", 1)[0]
                for old in debs.glob(f"{name}_*.deb"):
                    if old.name != deb.name:  # another version, and what was unpacked of it
                        shutil.rmtree(self.directory / "unpacked" / old.stem, ignore_errors=True)
                        old.unlink()
                deb.rename(debs / deb.name)

    def fetch(self, names, arch):
        """The .deb of each package, downloading those not in the cache."""
        missing = [name for name in names if self.cached(name, arch) is None]
        if missing:
            self.download(missing, arch)
        return [self.cached(name, arch) for name in names]

    def kernel(self, metapackage, arch):
        """The kernel image package that the metapackage depends on."""
        (meta,) = self.fetch([metapackage], arch)
        depends = run(["dpkg-deb", "-f", str(meta), "Depends"], capture_output=True,
                      text=True).stdout
        first = depends.split(",")[0].strip()  # linux-image-6.1.0-59-armmp (= 6.1.195-1)
        name, _, version = first.partition(" ")
        deb = self.cached(name, arch)
        if deb is None:
            version = version.strip("()= ")
            self.download([f"{name}={version}" if version else name], arch)
            deb = self.cached(name, arch)
        return deb

    def unpacked(self, deb):
        """dpkg -x of the .deb, made once."""
        target = self.directory / "unpacked" / deb.stem
        if not target.is_dir():
            target.parent.mkdir(parents=True, exist_ok=True)
            scratch = Path(tempfile.mkdtemp(dir=target.parent, prefix=".unpack-"))
            try:
                run(["dpkg", "-x", str(deb), str(scratch)])
                try:
                    scratch.rename(target)
                except OSError:
                    if not target.is_dir():  # else another run unpacked it meanwhile
                        raise
            finally:
                if scratch.exists():
                    shutil.rmtree(scratch)
        return target


def default_cache():
    if os.environ.get("VESMORA_VM_CACHE"):
        return Path(os.environ["VESMORA_VM_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(base) / "vesmora" / "vm"


# ---- Kernel modules -----------------------------------------------------------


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


# ---- A kernel built from Debian's source ---------------------------------------

# The steps of build_kernel; part of each kernel's cache key, so that a change
# to how the kernel is built builds it anew.
KERNEL_RECIPE = "1: defconfig, merge_config.sh -m, olddefconfig, fragment checked, IMAGE DTB"
KERNEL_BUILD_INFO = "build.json"  # in each cached kernel: how long its build and run took


def kernel_settings(text):
    """The settings of a kernel configuration or fragment: {CONFIG_X: value},
    "n" for a "# CONFIG_X is not set" line."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("# CONFIG_") and line.endswith(" is not set"):
            settings[line[2:-len(" is not set")]] = "n"
        elif line.startswith("CONFIG_") and "=" in line:
            name, _, value = line.partition("=")
            settings[name] = value
    return settings


def kernel_config_mismatches(fragment_text, config_text):
    """The fragment's settings that the final .config does not hold, as
    "CONFIG_X: wanted W, got G" (Kconfig drops a setting whose dependencies
    are off, and keeps one that another option selects)."""
    config = kernel_settings(config_text)
    return [f"{name}: wanted {wanted}, got {config.get(name, 'n')}"
            for name, wanted in kernel_settings(fragment_text).items()
            if config.get(name, "n") != wanted]


def tool_version(command):
    try:
        result = subprocess.run([command, "--version"], capture_output=True, text=True,
                                check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        raise Failure(f"{command}: {error} (scripts/install-deps.sh test installs it)") from None
    return result.stdout.splitlines()[0]


def installed_version(package):
    query = subprocess.run(["dpkg-query", "-W", "-f", "${Status} ${Version}", package],
                           capture_output=True, text=True)
    status = query.stdout.split()
    if query.returncode != 0 or status[:3] != ["install", "ok", "installed"]:
        raise Failure(f"{package} is not installed; scripts/install-deps.sh test installs it")
    return status[3]


def kernel_key(spec, version):
    """What the built kernel depends on, as text, and its digest: the source
    package's version, the cross compiler's and assembler-linker's versions,
    the configurations and the recipe."""
    # The fragment's settings, not its text: a comment changes no kernel.
    settings = kernel_settings((ROOT / spec.fragment).read_text())
    lines = [
        f"source: {spec.source_package} {version}",
        f"compiler: {tool_version(spec.cross_compile + 'gcc')}",
        f"binutils: {tool_version(spec.cross_compile + 'ld')}",
        f"defconfig: {spec.arch} {spec.defconfig}",
        f"fragment: {spec.fragment}, settings sha256 "
        f"{hashlib.sha256(json.dumps(sorted(settings.items())).encode()).hexdigest()}",
        f"targets: {spec.image} {spec.dtb}",
        f"recipe: {KERNEL_RECIPE}",
    ]
    text = "\n".join(lines) + "\n"
    return text, hashlib.sha256(text.encode()).hexdigest()[:16]


def build_kernel(machine, cache, work):
    """The machine's kernel and device tree from the cache, built first when
    the cache has none for this key. Returns (kernel, dtb, cache entry,
    whether it was built now). A build needs no root: it runs in
    work/kernel, which it removes after a build that succeeds."""
    spec = machine.kernel_build
    version = installed_version(spec.source_package)
    key_text, digest = kernel_key(spec, version)
    entry = cache.directory / "kernels" / f"{machine.name}-{digest}"
    if (entry / spec.image).is_file() and (entry / spec.dtb).is_file():
        return entry / spec.image, entry / spec.dtb, entry, False

    tarball = Path("/usr/src") / f"{spec.source_package}.tar.xz"
    if not tarball.is_file():
        raise Failure(f"{tarball} is missing; reinstall {spec.source_package}")
    scratch = work / "kernel"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    build_log = work / "kernel-build.log"
    jobs = len(os.sched_getaffinity(0))
    log(f"{machine.name}: building the kernel from {spec.source_package} {version} with "
        f"{spec.defconfig} and {spec.fragment} on {jobs} CPUs; log in "
        f"{os.path.relpath(build_log)}")
    started = time.monotonic()
    with open(build_log, "w") as output:
        def step(*command, cwd=scratch):
            output.write(f"$ {' '.join(map(str, command))}\n")
            output.flush()
            result = subprocess.run(command, cwd=cwd, stdout=output, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                output.close()
                tail = build_log.read_text(errors="replace").strip().splitlines()[-15:]
                raise Failure("\n".join([f"the kernel build failed: {' '.join(map(str, command))}"
                                         f" (status {result.returncode}); the log's end:", *tail]))

        # xz decompresses this archive's blocks in parallel.
        step("tar", "-xf", tarball, f"--use-compress-program=xz -T{jobs}")
        (source,) = [path for path in scratch.iterdir() if path.is_dir()]
        out = scratch / "out"
        make = ["make", "-C", source, f"O={out}", f"ARCH={spec.arch}",
                f"CROSS_COMPILE={spec.cross_compile}", f"-j{jobs}",
                "KBUILD_BUILD_USER=vesmora", "KBUILD_BUILD_HOST=vm"]
        step(*make, spec.defconfig)
        # The kernel's own merge: the fragment's settings replace the
        # defconfig's; olddefconfig then settles what follows from them.
        step(source / "scripts/kconfig/merge_config.sh", "-m", "-O", out, out / ".config",
             ROOT / spec.fragment, cwd=source)
        step(*make, "olddefconfig")
        config = (out / ".config").read_text()
        wrong = kernel_config_mismatches((ROOT / spec.fragment).read_text(), config)
        if wrong:
            raise Failure(f"{spec.fragment} does not hold in the kernel's configuration "
                          f"(dependencies off, or selected by another option):\n  "
                          + "\n  ".join(wrong))
        step(*make, spec.image, spec.dtb)
    seconds = time.monotonic() - started

    # Into the cache whole or not at all: a scratch folder beside the entry,
    # renamed; another run that built the same key meanwhile wins.
    entry.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(dir=entry.parent, prefix=".build-"))
    try:
        shutil.copy(out / "arch" / spec.arch / "boot" / spec.image, staging / spec.image)
        (dtb,) = (out / "arch" / spec.arch / "boot" / "dts").rglob(spec.dtb)
        shutil.copy(dtb, staging / spec.dtb)
        (staging / "config").write_text(config)
        (staging / "key").write_text(key_text)
        (staging / KERNEL_BUILD_INFO).write_text(
            json.dumps({"build_seconds": round(seconds, 1), "cpus": jobs}) + "\n")
        try:
            staging.rename(entry)
        except OSError:
            if not (entry / spec.image).is_file():
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(scratch, ignore_errors=True)
    log(f"{machine.name}: kernel built in {seconds:.1f} s on {jobs} CPUs, cached in {entry}")
    return entry / spec.image, entry / spec.dtb, entry, True


# ---- Initramfs ------------------------------------------------------------------


class Initramfs:
    """A newc cpio archive built in memory from host trees, files and bytes.

    Paths are absolute guest paths; later additions replace earlier ones.
    """

    def __init__(self):
        self.entries = {}  # path -> (mode, content bytes or host Path, rdev)

    def directory(self, path, mode=0o755):
        self.entries.setdefault(path, (stat.S_IFDIR | mode, b"", 0))

    def data(self, path, content, mode=0o644):
        self.entries[path] = (stat.S_IFREG | mode, content, 0)

    def symlink(self, path, target):
        self.entries[path] = (stat.S_IFLNK | 0o777, target.encode(), 0)

    def node(self, path, mode, major, minor):
        self.entries[path] = (mode, b"", os.makedev(major, minor))

    def file(self, path, source, mode=None):
        source = Path(source)
        info = source.lstat()
        if stat.S_ISLNK(info.st_mode):
            self.symlink(path, os.readlink(source))
        else:
            self.data(path, source, stat.S_IMODE(info.st_mode) if mode is None else mode)

    def tree(self, source, target="/", exclude=()):
        source = Path(source)
        for path in sorted(source.rglob("*")):
            relative = str(path.relative_to(source))
            if any(fnmatch.fnmatch(relative, pattern) for pattern in exclude):
                continue
            guest = os.path.join(target, relative)
            if path.is_dir() and not path.is_symlink():
                self.directory(guest, stat.S_IMODE(path.stat().st_mode))
            else:
                self.file(guest, path)

    def write(self, output):
        # Parents first: every directory on the way to an entry is listed.
        for path in list(self.entries):
            parent = os.path.dirname(path)
            while parent not in ("/", ""):
                self.directory(parent)
                parent = os.path.dirname(parent)
        with open(output, "wb") as out:
            for inode, path in enumerate(sorted(self.entries), start=1):
                mode, content, rdev = self.entries[path]
                if isinstance(content, Path):
                    content = content.read_bytes()
                self._record(out, inode, path.lstrip("/"), mode, content, rdev)
            self._record(out, 0, "TRAILER!!!", 0, b"", 0)

    @staticmethod
    def _record(out, inode, name, mode, content, rdev):
        name_bytes = name.encode() + b"\0"
        fields = (inode, mode, 0, 0, 1, 0, len(content), 0, 0,
                  os.major(rdev), os.minor(rdev), len(name_bytes), 0)
        header = b"070701" + b"".join(b"%08x" % f for f in fields)
        out.write(header + name_bytes + b"\0" * (-(len(header) + len(name_bytes)) % 4))
        out.write(content + b"\0" * (-len(content) % 4))


# ---- The project's build ----------------------------------------------------------


def build_project(machine, work):
    """Builds the machine's preset (configuring it first when missing) for
    the programs the guest runs, and puts what ships into work/install: the
    machine's Debian packages, built by scripts/packages.sh when they are
    not up to date, or the preset's components. Returns the build
    directory, the install tree and its library directory in the guest."""
    build = ROOT / "build" / machine.preset
    if not (build / "CMakeCache.txt").is_file():
        log(f"build/{machine.preset} is missing: configuring it")
        run(["cmake", "--preset", machine.preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    log(f"building build/{machine.preset}")
    run(["cmake", "--build", "--preset", machine.preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    install = work / "install"
    shutil.rmtree(install, ignore_errors=True)
    install.mkdir(parents=True)
    if not machine.debs:
        for component in machine.components:
            run(["cmake", "--install", str(build), "--prefix", "/usr", "--component", component],
                env={**os.environ, "DESTDIR": str(install)}, stdout=subprocess.DEVNULL)
        return build, install, "/usr/lib"
    log(f"the {machine.arch} packages (scripts/packages.sh)")
    run([str(ROOT / "scripts" / "packages.sh"), "--arch", machine.arch], stdout=subprocess.DEVNULL)
    version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=ROOT, check=True,
                             capture_output=True, text=True).stdout.strip()
    for name in machine.debs:
        deb = ROOT / "build" / "packages" / machine.arch / f"{name}_{version}_{machine.arch}.deb"
        if not deb.is_file():
            raise Failure(f"{deb} is missing: does debian/control still build {name}?")
        run(["dpkg-deb", "-x", str(deb), str(install)])
    multiarch = subprocess.run(["dpkg-architecture", f"-a{machine.arch}", "-qDEB_HOST_MULTIARCH"],
                               check=True, capture_output=True, text=True).stdout.strip()
    return build, install, f"/usr/lib/{multiarch}"


# ---- Assembling a machine ------------------------------------------------------------


def select_checks(machine, patterns, faults):
    folder = GUEST / machine.name
    checks = list(folder.glob("[0-9]*.sh")) + [GUEST / path for path in machine.shared_checks]
    names = [c.name for c in checks]
    assert len(set(names)) == len(names), f"{machine.name}: two check files of one name"
    checks.sort(key=lambda c: c.name)
    if patterns:
        checks = [c for c in checks
                  if any(fnmatch.fnmatch(c.stem, p) or fnmatch.fnmatch(c.name, p) or p == c.stem
                         for p in patterns)]
    if "check" in faults:
        checks.append(GUEST / "planted-failure.sh")
    return checks


def assemble(machine, cache, work, checks, shell):
    """The kernel, device tree and initramfs of one machine, in work/, and
    for a kernel built here its cache entry and whether it was built now."""
    built = None
    if machine.kernel_build:
        kernel, dtb, entry, fresh = build_kernel(machine, cache, work)
        kernel_tree, built = None, (entry, fresh)
    else:
        kernel_tree = cache.unpacked(cache.kernel(machine.kernel_package, machine.arch))
        (kernel,) = (kernel_tree / "boot").glob("vmlinuz-*")
        dtb = ""
        if machine.dtb:
            found = sorted(kernel_tree.glob(f"usr/lib/linux-image-*/**/{machine.dtb}"))
            if not found:
                raise Failure(f"{machine.dtb} is not in {kernel_tree}")
            dtb = str(found[0])
    userland = [cache.unpacked(deb) for deb in cache.fetch(machine.packages, machine.arch)]

    image = Initramfs()
    for tree in userland:
        image.tree(tree, exclude=EXCLUDE)
    image.node("/dev/console", stat.S_IFCHR | 0o600, 5, 1)
    image.symlink("/bin/sh", "busybox")
    for path in ("/proc", "/sys", "/dev", "/tmp", "/root", "/etc", "/sbin", "/usr/bin",
                 "/usr/sbin"):
        image.directory(path)

    # The modules in load order for init, and a modules.dep for modprobe by
    # hand; none where the kernel has every driver built in.
    load_order, dependencies = [], []
    if machine.modules:
        release, modules = resolve_modules(kernel_tree, machine.modules)
        for path, depends, data, parameters in modules:
            image.data(f"/lib/modules/{release}/{path}", data)
            load_order.append(f"/lib/modules/{release}/{path} {parameters}".rstrip())
            dependencies.append(f"{path}: {' '.join(depends)}".rstrip())
        image.data(f"/lib/modules/{release}/modules.dep",
                   ("\n".join(dependencies) + "\n").encode())

    environment = {"VM_MACHINE": machine.name, "VM_MODE": "shell" if shell else "run",
                   "VM_CHECKS": " ".join(c.name for c in checks), "VM_TESTS": TESTS}
    if machine.preset:
        build, install, libdir = build_project(machine, work)
        environment["VM_LIBDIR"] = libdir  # libvesmora; the plugin folder is its vesmora/
        image.tree(install)
        for relative, directory in machine.build_files:
            source = build / relative
            if not source.exists():
                raise Failure(f"{source} is missing: is build/{machine.preset} complete?")
            image.file(f"{directory}/{source.name}", source)
    for relative, directory in machine.source_files:
        image.file(f"{directory}/{Path(relative).name}", ROOT / relative)

    image.file("/init", GUEST / "init.sh", mode=0o755)
    image.file("/vm/lib.sh", GUEST / "lib.sh")
    if (GUEST / machine.name / "setup.sh").is_file():
        image.file("/vm/setup.sh", GUEST / machine.name / "setup.sh")
    for check in checks:
        image.file(f"/vm/checks/{check.name}", check, mode=0o755)
    image.data("/vm/modules.list", "".join(f"{line}\n" for line in load_order).encode())
    image.data("/vm/machine.env",
               "".join(f"{k}={shlex.quote(v)}\n" for k, v in environment.items()).encode())

    initrd = work / "initramfs.cpio"
    image.write(initrd)
    return kernel, dtb, initrd, built


# ---- QEMU and the console protocol -------------------------------------------------------


class QMP:
    """A QMP client on QEMU's unix socket: JSON commands, one reply each."""

    def __init__(self, path, process, deadline):
        while True:
            try:
                self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.socket.settimeout(10)
                self.socket.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.socket.close()
                if process.poll() is not None:
                    raise Failure(f"QEMU ended at once (status {process.returncode})") from None
                if time.monotonic() > deadline:
                    raise Failure("QEMU's QMP socket never opened") from None
                time.sleep(0.05)
        self.reader = self.socket.makefile("r")
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            line = self.reader.readline()
            if not line:
                raise Failure("QEMU closed its QMP socket")
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        message = {"execute": command, "arguments": arguments}
        self.socket.sendall(json.dumps(message).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise Failure(f"{command} {arguments}: {reply['error'].get('desc', reply['error'])}")
        return reply.get("return")

    def close(self):
        self.socket.close()


def qmp_value(text):
    """A guest's argument as the JSON value qom-set expects."""
    if text in ("on", "true"):
        return True
    if text in ("off", "false"):
        return False
    try:
        return int(text, 0)
    except ValueError:
        return text


def die_with_parent():
    """Runs in QEMU's child process: the kernel sends it SIGKILL when the
    harness dies, even by SIGKILL, so no emulator outlives the harness."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stop(process):
    """Ends QEMU by its PID: SIGTERM, then SIGKILL after 5 s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Results:
    """Every result of the run, printed as it comes: PASS or FAIL, the
    machine, the check file and what it checked."""

    def __init__(self, quiet=False):
        self.passed, self.failed = [], []
        self.quiet = quiet  # the shell's terminal shows the guest's own lines

    def add(self, ok, text):
        (self.passed if ok else self.failed).append(text)
        if not self.quiet:
            print(f"{'PASS' if ok else 'FAIL'} {text}", flush=True)


class Session:
    """One boot of one machine: the console, the requests, the results."""

    def __init__(self, machine, checks, results, faults, args, work):
        self.machine, self.results, self.faults, self.args = machine, results, faults, args
        self.pending = [c.name for c in checks]  # check files not yet ended
        self.current = None
        self.excerpt = []  # console lines of the current check file, for a failure report
        self.failed_here = False
        self.results_here = 0
        self.done = False
        self.guest_done = False  # the guest said it had run every check file
        self.console_log = open(work / "console.log", "wb")
        self.qemu_log = work / "qemu.log"

    def boot(self, kernel, dtb, initrd):
        socket_dir = tempfile.mkdtemp(prefix="vesmora-vm-")
        qmp_path = os.path.join(socket_dir, "qmp.sock")
        command = [*self.machine.qemu, *(["-dtb", dtb] if dtb else []),
            "-kernel", str(kernel), "-initrd", str(initrd),
            "-append", " ".join(filter(None, [f"console={self.machine.console} quiet panic=-1",
                                              self.machine.append])),
            "-display", "none", "-monitor", "none", "-no-reboot",
            "-serial", "mon:stdio" if self.args.shell else "stdio",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
        ]
        log(f"{self.machine.name}: booting ({' '.join(command[:3])} ...); console in "
            f"{os.path.relpath(self.console_log.name)}")
        started = time.monotonic()
        # QEMU's own messages go to qemu.log, apart from the console. In a
        # session of its own it never sees the terminal's Ctrl-C: the harness
        # ends it.
        with open(self.qemu_log, "wb") as qemu_stderr:
            process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=qemu_stderr, start_new_session=True,
                                       preexec_fn=die_with_parent)
        qmp = None
        try:
            deadline = started + (self.args.timeout or self.machine.timeout)
            qmp = QMP(qmp_path, process, deadline)
            self.converse(process, qmp, None if self.args.shell else deadline)
        except Failure as error:
            stop(process)
            tail = self.qemu_log.read_text(errors="replace").strip().splitlines()[-10:]
            raise Failure("\n".join([str(error), *tail])) from None
        finally:
            if qmp:
                qmp.close()
            stop(process)
            shutil.rmtree(socket_dir, ignore_errors=True)
            self.console_log.close()
        log(f"{self.machine.name}: QEMU (PID {process.pid}) ended after "
            f"{time.monotonic() - started:.1f} s")

    def converse(self, process, qmp, deadline):
        """Reads the console until the guest is done, QEMU ends or time runs out.
        In shell mode the terminal's keys go to the guest, raw."""
        out = process.stdout.fileno()
        keyboard = sys.stdin.fileno() if self.args.shell else None
        saved = None
        if keyboard is not None and os.isatty(keyboard):
            saved = termios.tcgetattr(keyboard)
            tty.setraw(keyboard)
            print("vm: Ctrl-A x ends QEMU\r", file=sys.stderr, flush=True)
        pending = b""
        try:
            while not self.done:
                timeout = None if deadline is None else deadline - time.monotonic()
                if timeout is not None and timeout <= 0:
                    self.timed_out()
                    return
                readable, _, _ = select.select([out] + ([keyboard] if keyboard is not None else []),
                                               [], [], timeout)
                if keyboard in readable:
                    keys = os.read(keyboard, 1024)
                    if not keys:
                        keyboard = None
                    else:
                        process.stdin.write(keys)
                        process.stdin.flush()
                if out in readable:
                    chunk = os.read(out, 65536)
                    if not chunk:  # QEMU ended
                        try:
                            process.wait(5)
                        except subprocess.TimeoutExpired:
                            pass
                        break
                    self.console_log.write(chunk)
                    if self.args.verbose or self.args.shell:
                        sys.stdout.buffer.write(chunk)
                        sys.stdout.flush()
                    pending += chunk
                    *lines, pending = pending.split(b"\n")
                    for line in lines:
                        self.line(line.decode(errors="replace").strip("\r"), process, qmp)
        finally:
            if saved is not None:
                termios.tcsetattr(keyboard, termios.TCSADRAIN, saved)
        if not self.done and not self.args.shell:
            self.unfinished(f"QEMU ended (status {process.poll()}) before the guest was done; "
                            f"see {self.qemu_log}")

    def line(self, line, process, qmp):
        if not line.startswith(PREFIX):
            self.excerpt.append(line)
            if "Kernel panic - not syncing" in line and not self.args.shell:
                self.unfinished(line.strip())  # the ARM board cannot reset: do not wait
            return
        words = line[len(PREFIX):].split()
        if not words:
            return
        kind, rest = words[0], words[1:]
        name = self.machine.name
        if kind == "start" and rest:
            self.current, self.excerpt, self.failed_here, self.results_here = rest[0], [], False, 0
        elif kind in ("pass", "fail"):
            self.results.add(kind == "pass", f"{name} {' '.join(rest)}")
            self.failed_here |= kind == "fail"
            self.results_here += 1
        elif kind == "end" and rest:
            if self.results_here == 0:
                self.results.add(False, f"{name} {rest[0]} reported no result")
                self.failed_here = True
            if self.failed_here and not self.args.verbose:
                self.show_excerpt()
            if rest[0] in self.pending:
                self.pending.remove(rest[0])
            self.current = None
        elif kind == "request" and len(rest) >= 2:
            self.request(rest[0], rest[1:], process, qmp)
        elif kind == "done":
            self.done = self.guest_done = True
            for check in self.pending:
                self.results.add(False, f"{name} {check}: reported no end")

    def request(self, ident, words, process, qmp):
        """The guest asks the host to set or read a property of the emulated
        hardware; the answer goes back on the console."""
        try:
            if words[0] == "qom-set" and len(words) == 4:
                path, prop, value = words[1], words[2], qmp_value(words[3])
                if prop == "temperature" and "temperature" in self.faults:
                    value += 5000  # planted fault: the guest still expects what it asked for
                qmp.execute("qom-set", path=path, property=prop, value=value)
                answer = f"ack {ident} ok"
            elif words[0] == "qom-get" and len(words) == 3:
                value = qmp.execute("qom-get", path=words[1], property=words[2])
                if isinstance(value, bool):
                    value = "on" if value else "off"
                elif isinstance(value, (dict, list)):
                    value = json.dumps(value)
                answer = f"ack {ident} ok {value}"
            else:
                raise Failure(f"unknown request {' '.join(words)}")
        except Failure as error:
            answer = f"ack {ident} error {error}".replace("\n", " ")
        process.stdin.write(answer.encode() + b"\n")
        process.stdin.flush()

    def show_excerpt(self):
        if not self.excerpt:
            return
        print(f"--- {self.machine.name} {self.current}: console lines of the check", flush=True)
        for line in self.excerpt[-40:]:
            print(f"    {line}")
        print("---", flush=True)

    def unfinished(self, reason):
        if self.current:
            self.show_excerpt()
        for check in self.pending or ["boot"]:
            self.results.add(False, f"{self.machine.name} {check}: {reason}")
        self.pending = []
        self.done = True

    def timed_out(self):
        limit = self.args.timeout or self.machine.timeout
        self.unfinished(f"timed out after {limit} s")


# ---- Main --------------------------------------------------------------------------


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Boots emulated machines and runs the guest checks in vm/guest/.")
    parser.add_argument("--machine", action="append", choices=sorted(MACHINES),
                        help="a machine to boot (repeatable; default: all)")
    parser.add_argument("--check", action="append", default=[], metavar="NAME",
                        help="run only the check files matching NAME (e.g. 20-gpio, '*i2c*')")
    parser.add_argument("--shell", action="store_true",
                        help="boot one machine to an interactive shell instead of the checks")
    parser.add_argument("--plant-fault", action="append", default=[], choices=FAULTS,
                        help="plant a fault that must fail the run (also VESMORA_VM_FAULT)")
    parser.add_argument("--timeout", type=int, help="seconds per machine (default: its own)")
    parser.add_argument("--cache", type=Path, default=default_cache(),
                        help="package cache directory (default: %(default)s)")
    parser.add_argument("--refresh", action="store_true",
                        help="empty the package cache first, so every package is downloaded anew")
    parser.add_argument("--verbose", "-v", action="store_true", help="show the console as it comes")
    args = parser.parse_args()
    args.plant_fault += [f for f in os.environ.get("VESMORA_VM_FAULT", "").split(",") if f]
    for fault in args.plant_fault:
        if fault not in FAULTS:
            parser.error(f"unknown fault {fault} (known: {', '.join(FAULTS)})")
    if args.shell and len(args.machine or []) != 1:
        parser.error("--shell needs one --machine")
    return args


def machine_summary(machine, seconds, built, whole):
    """One machine's wall time on this run's CPUs. For a kernel built here:
    a cold run (the kernel built now, every check run to the end, passed or
    not) records its time in the kernel's cache entry, and a warm run prints
    it beside its own, so that both figures appear in every summary."""
    cpus = len(os.sched_getaffinity(0))
    line = f"{machine.name}: {seconds:.1f} s on {cpus} CPUs"
    if built is None:
        return line
    entry, fresh = built
    info_path = entry / KERNEL_BUILD_INFO
    info = json.loads(info_path.read_text())
    if fresh:
        if whole:
            info.update(cold_run_seconds=round(seconds, 1), cold_run_cpus=cpus)
            info_path.write_text(json.dumps(info) + "\n")
        return (f"{line}, cold (kernel built in {info['build_seconds']} s on {info['cpus']} CPUs, "
                f"cached in {entry})")
    cold = (f"the cold run that built it took {info['cold_run_seconds']} s on "
            f"{info['cold_run_cpus']} CPUs, " if "cold_run_seconds" in info else "")
    return (f"{line}, warm (kernel from the cache; {cold}its kernel build "
            f"{info['build_seconds']} s on {info['cpus']} CPUs)")


def main():
    args = parse_arguments()

    def terminate(signum, _frame):
        raise Stop(signal.Signals(signum).name)

    # Ctrl-C interrupts even where the shell started the harness with SIGINT
    # ignored (a background job); SIGTERM and SIGHUP end it the same way.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, terminate)
    signal.signal(signal.SIGHUP, terminate)

    if args.refresh:
        shutil.rmtree(args.cache, ignore_errors=True)
    cache = PackageCache(args.cache)
    results = Results(quiet=args.shell)
    started = time.monotonic()
    machines = [MACHINES[name] for name in (args.machine or MACHINES)]
    summary = []  # each machine's time, printed at the end
    try:
        for machine in machines:
            checks = select_checks(machine, args.check, args.plant_fault)
            if not checks and not args.shell:
                continue
            work = ROOT / "build" / "vm" / machine.name
            work.mkdir(parents=True, exist_ok=True)
            machine_started, built, session = time.monotonic(), None, None
            try:
                kernel, dtb, initrd, built = assemble(machine, cache, work, checks, args.shell)
                session = Session(machine, checks, results, args.plant_fault, args, work)
                session.boot(kernel, dtb, initrd)
            except Failure as error:
                results.add(False, f"{machine.name}: {error}")
            # A cold run's figure is that of every check, run to the end.
            whole = not args.check and not args.shell and session is not None and session.guest_done
            summary.append(machine_summary(machine, time.monotonic() - machine_started, built,
                                           whole))
    except (KeyboardInterrupt, Stop) as reason:
        results.add(False, f"interrupted ({str(reason) or 'SIGINT'})")
    if args.shell:
        return 0
    if not results.passed and not results.failed:
        results.add(False, f"no check matches {' '.join(args.check)}")
    for line in summary:
        log(line)
    log(f"{time.monotonic() - started:.1f} s in all")
    print(f"{len(results.passed)} passed, {len(results.failed)} failed")
    return 1 if results.failed else 0


if __name__ == "__main__":
    sys.exit(main())
