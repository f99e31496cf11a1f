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


def kernel_recipe(kernel_build):
    """The steps that build the machine's kernel, in order, as data: build_kernel
    carries out exactly these and kernel_key is made of them, so that a changed
    step builds the kernel anew. Each is (verb, word, ...); in the words,
    {tarball}, {source} (the unpacked tree), {out} (the build folder), {jobs}
    and {root} (the project's root: what follows is a file or folder of ours)
    are filled in as the step runs. The verbs:

      run COMMAND...          a command, run in {source}
      copy FOLDER TO          a folder copied
      append FILE LINE        a line added at the end of a file
      check FRAGMENT CONFIG   the refusal of a configuration that lacks a
                              setting of the fragment

    A verb does only that, so that a step's words are all of it: what a step
    does differently is other words (or a command of run), never a changed
    verb, which the key would not see.
    """
    kb = kernel_build
    make = ("make", "-C", "{source}", "O={out}", f"ARCH={kb.arch}",
            f"CROSS_COMPILE={kb.cross_compile}", "-j{jobs}",
            "KBUILD_BUILD_USER=vesmora", "KBUILD_BUILD_HOST=vm")
    steps = [
        # xz decompresses this archive's blocks in parallel.
        ("run", "tar", "-xf", "{tarball}", "-C", "{source}", "--strip-components=1",
         "--use-compress-program=xz -T{jobs}"),
    ]
    # Each driver of ours a folder of the tree's DIRECTORY, which its Kconfig
    # offers and its Makefile descends into.
    for folder, directory in kb.drivers:
        name = Path(folder).name
        steps += [
            ("copy", f"{{root}}/{folder}", f"{{source}}/{directory}/{name}"),
            ("append", f"{{source}}/{directory}/Kconfig", f'source "{directory}/{name}/Kconfig"'),
            ("append", f"{{source}}/{directory}/Makefile", f"obj-y += {name}/"),
        ]
    return steps + [
        ("run", *make, kb.defconfig),
        # The kernel's own merge: the fragment's settings replace the
        # defconfig's; olddefconfig then settles what follows from them.
        ("run", "{source}/scripts/kconfig/merge_config.sh", "-m", "-O", "{out}",
         "{out}/.config", f"{{root}}/{kb.fragment}"),
        ("run", *make, "olddefconfig"),
        ("check", f"{{root}}/{kb.fragment}", "{out}/.config"),
        ("run", *make, kb.image, kb.dtb),
    ]


def project_digest(path, fragment):
    """The sha256 of a file or folder of ours that a step reads: a folder's
    files (each one's path and contents), a file's bytes, and of the
    fragment its settings, not its text, since a comment changes no
    kernel."""
    if path == fragment:
        settings = kernel_settings((ROOT / path).read_text())
        return "settings sha256 " + hashlib.sha256(
            json.dumps(sorted(settings.items())).encode()).hexdigest()
    digest = hashlib.sha256()
    if (ROOT / path).is_dir():
        for file in sorted(p for p in (ROOT / path).rglob("*") if p.is_file()):
            digest.update(f"{file.relative_to(ROOT / path)}\0{file.stat().st_size}\0".encode())
            digest.update(file.read_bytes())
        return "files sha256 " + digest.hexdigest()
    return "sha256 " + hashlib.sha256((ROOT / path).read_bytes()).hexdigest()


def kernel_key(kernel_build, version):
    """What the built kernel depends on, as text, and its digest: the source
    package's version, the cross compiler's and assembler-linker's versions,
    and each step of the recipe as written, with the digest of each file or
    folder of ours that it names ({root}/…): a step's words alone would not
    change with the files they name."""
    lines = [
        f"source: {kernel_build.source_package} {version}",
        f"compiler: {tool_version(kernel_build.cross_compile + 'gcc')}",
        f"binutils: {tool_version(kernel_build.cross_compile + 'ld')}",
    ]
    for step in kernel_recipe(kernel_build):
        lines.append(f"step: {json.dumps(step)}")
        for word in step[1:]:
            if word.startswith("{root}/"):
                path = word[len("{root}/"):]
                lines.append(f"  {path}: {project_digest(path, kernel_build.fragment)}")
    text = "\n".join(lines) + "\n"
    return text, hashlib.sha256(text.encode()).hexdigest()[:16]


class KernelSteps:
    """Carries out a recipe's steps in a scratch folder, each logged to one
    file; a failing step ends the build with the log's end."""

    def __init__(self, scratch, tarball, jobs, output, build_log):
        self.names = {"tarball": str(tarball), "source": str(scratch / "source"),
                      "out": str(scratch / "out"), "jobs": str(jobs), "root": str(ROOT)}
        self.source, self.out = scratch / "source", scratch / "out"
        self.output, self.build_log = output, build_log
        self.source.mkdir(parents=True)
        self.out.mkdir()

    def carry_out(self, verb, *words):
        words = [word.format(**self.names) for word in words]
        self.output.write(f"$ {verb} {' '.join(words)}\n" if verb != "run" else
                          f"$ {' '.join(words)}\n")
        self.output.flush()
        {"run": self.run, "copy": self.copy, "append": self.append,
         "check": self.check}[verb](*words)

    def run(self, *command):
        result = subprocess.run(command, cwd=self.source, stdout=self.output,
                                stderr=subprocess.STDOUT)
        if result.returncode != 0:
            self.output.flush()
            tail = self.build_log.read_text(errors="replace").strip().splitlines()[-15:]
            raise Failure("\n".join([f"the kernel build failed: {' '.join(command)}"
                                     f" (status {result.returncode}); the log's end:", *tail]))

    def copy(self, folder, to):
        shutil.copytree(folder, to)

    def append(self, file, line):
        with open(file, "a") as text:
            text.write(f"\n{line}\n")

    def check(self, fragment, config):
        wrong = kernel_config_mismatches(Path(fragment).read_text(), Path(config).read_text())
        if wrong:
            raise Failure(f"{os.path.relpath(fragment, ROOT)} does not hold in the kernel's "
                          f"configuration (dependencies off, or selected by another option):\n  "
                          + "\n  ".join(wrong))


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
    build_log = work / "kernel-build.log"
    jobs = len(os.sched_getaffinity(0))
    log(f"{machine.name}: building the kernel from {kernel_build.source_package} {version} with "
        f"{kernel_build.defconfig} and {kernel_build.fragment} on {jobs} CPUs; log in "
        f"{os.path.relpath(build_log)}")
    started = time.monotonic()
    with open(build_log, "w") as output:
        steps = KernelSteps(scratch, tarball, jobs, output, build_log)
        for step in kernel_recipe(kernel_build):
            steps.carry_out(*step)
    seconds = time.monotonic() - started
    out = steps.out

    # Into the cache whole or not at all: a scratch folder beside the entry,
    # renamed; another run that built the same key meanwhile wins.
    entry.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(tempfile.mkdtemp(dir=entry.parent, prefix=".build-"))
    try:
        shutil.copy(out / "arch" / kernel_build.arch / "boot" / kernel_build.image, staging / kernel_build.image)
        (dtb,) = (out / "arch" / kernel_build.arch / "boot" / "dts").rglob(kernel_build.dtb)
        shutil.copy(dtb, staging / kernel_build.dtb)
        shutil.copy(out / ".config", staging / "config")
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
