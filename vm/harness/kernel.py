"""A kernel built from a Debian source package for a machine that none of
Debian's kernels boots, cached under a key of everything it depends on."""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from . import ROOT, Failure, log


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


def kernel_key(kernel_build, version):
    """What the built kernel depends on, as text, and its digest: the source
    package's version, the cross compiler's and assembler-linker's versions,
    the configurations and the recipe."""
    # The fragment's settings, not its text: a comment changes no kernel.
    settings = kernel_settings((ROOT / kernel_build.fragment).read_text())
    lines = [
        f"source: {kernel_build.source_package} {version}",
        f"compiler: {tool_version(kernel_build.cross_compile + 'gcc')}",
        f"binutils: {tool_version(kernel_build.cross_compile + 'ld')}",
        f"defconfig: {kernel_build.arch} {kernel_build.defconfig}",
        f"fragment: {kernel_build.fragment}, settings sha256 "
        f"{hashlib.sha256(json.dumps(sorted(settings.items())).encode()).hexdigest()}",
        f"targets: {kernel_build.image} {kernel_build.dtb}",
        f"recipe: {KERNEL_RECIPE}",
    ]
    text = "\n".join(lines) + "\n"
    return text, hashlib.sha256(text.encode()).hexdigest()[:16]


def build_kernel(machine, cache, work):
    """The machine's kernel and device tree from the cache, built first when
    the cache has none for this key. Returns (kernel, dtb, cache entry,
    whether it was built now). A build needs no root: it runs in
    work/kernel, which it removes after a build that succeeds."""
    kernel_build = machine.kernel_build
    version = installed_version(kernel_build.source_package)
    key_text, digest = kernel_key(kernel_build, version)
    entry = cache.directory / "kernels" / f"{machine.name}-{digest}"
    if (entry / kernel_build.image).is_file() and (entry / kernel_build.dtb).is_file():
        return entry / kernel_build.image, entry / kernel_build.dtb, entry, False

    tarball = Path("/usr/src") / f"{kernel_build.source_package}.tar.xz"
    if not tarball.is_file():
        raise Failure(f"{tarball} is missing; reinstall {kernel_build.source_package}")
    scratch = work / "kernel"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    build_log = work / "kernel-build.log"
    jobs = len(os.sched_getaffinity(0))
    log(f"{machine.name}: building the kernel from {kernel_build.source_package} {version} with "
        f"{kernel_build.defconfig} and {kernel_build.fragment} on {jobs} CPUs; log in "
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
        make = ["make", "-C", source, f"O={out}", f"ARCH={kernel_build.arch}",
                f"CROSS_COMPILE={kernel_build.cross_compile}", f"-j{jobs}",
                "KBUILD_BUILD_USER=vesmora", "KBUILD_BUILD_HOST=vm"]
        step(*make, kernel_build.defconfig)
        # The kernel's own merge: the fragment's settings replace the
        # defconfig's; olddefconfig then settles what follows from them.
        step(source / "scripts/kconfig/merge_config.sh", "-m", "-O", out, out / ".config",
             ROOT / kernel_build.fragment, cwd=source)
        step(*make, "olddefconfig")
        config = (out / ".config").read_text()
        wrong = kernel_config_mismatches((ROOT / kernel_build.fragment).read_text(), config)
        if wrong:
            raise Failure(f"{kernel_build.fragment} does not hold in the kernel's configuration "
                          f"(dependencies off, or selected by another option):\n  "
                          + "\n  ".join(wrong))
        step(*make, kernel_build.image, kernel_build.dtb)
    seconds = time.monotonic() - started

    # Into the cache whole or not at all: a scratch folder beside the entry,
    # renamed; another run that built the same key meanwhile wins.
    entry.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(dir=entry.parent, prefix=".build-"))
    try:
        shutil.copy(out / "arch" / kernel_build.arch / "boot" / kernel_build.image, staging / kernel_build.image)
        (dtb,) = (out / "arch" / kernel_build.arch / "boot" / "dts").rglob(kernel_build.dtb)
        shutil.copy(dtb, staging / kernel_build.dtb)
        (staging / "config").write_text(config)
        (staging / "key").write_text(key_text)
        (staging / KERNEL_BUILD_INFO).write_text(
            json.dumps({"build_seconds": round(seconds, 1), "cpus": jobs}) + "\n")
        try:
            staging.rename(entry)
        except OSError:
            if not (entry / kernel_build.image).is_file():
                raise
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    shutil.rmtree(scratch, ignore_errors=True)
    log(f"{machine.name}: kernel built in {seconds:.1f} s on {jobs} CPUs, cached in {entry}")
    return entry / kernel_build.image, entry / kernel_build.dtb, entry, True
