"""A machine's kernel, device tree and initramfs: the kernel from Debian or
built here, the userland packages, the project's build and packages, the
modules in load order, the guest's scripts and the selected check files."""

import fnmatch
import os
import shlex
import shutil
import stat
import subprocess

from . import GUEST, ROOT, Failure, configure_if_missing, log, run
from .initramfs import Initramfs
from .kernel import build_kernel
from .machines import TESTS
from .modules import resolve_modules

# Not copied from the userland packages: documentation, locales, charset
# converters, configuration files.
EXCLUDE = ("usr/share/*", "usr/lib/*/gconv", "usr/lib/*/gconv/*", "etc/*")


def build_project(machine, work):
    """Builds the machine's preset (configuring it first when missing) for
    the programs the guest runs, and puts what ships into work/install: the
    machine's Debian packages, built by scripts/packages.sh when they are
    not up to date, or the preset's components. Returns the build
    directory, the install tree and its library directory in the guest."""
    build = configure_if_missing(machine.preset)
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
