"""The emulated-machine harness that vm/run.py drives.

machines    the machine table: what each machine boots and what its guest holds
debian      Debian packages, downloaded once and unpacked in a cache
modules     a Debian kernel's modules in load order, from their own modinfo
kernel      a kernel built from Debian's source for a board no Debian kernel boots
initramfs   the newc cpio archive the guest boots from
assemble    a machine's kernel, device tree and initramfs: the project's build
            and packages, the check files, the modules
qemu        QEMU's process and its QMP socket
bmc         ipmi_sim on the workstation, for a guest that reaches its BMC in-band
session     one boot: the console protocol, the host-side stimuli, the results

What every part shares is here: the project's paths, the harness's errors,
its log, its way of running host commands and of configuring a preset's
build that is missing.
"""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
GUEST = ROOT / "vm" / "guest"


class Failure(Exception):
    """A harness error that ends the run as failed, with a message."""


class Stop(Exception):
    """Raised by SIGTERM/SIGHUP so that every cleanup runs as for Ctrl-C."""


def log(message):
    print(f"vm: {message}", file=sys.stderr, flush=True)


def run(command, **kwargs):
    """Runs a host command; a failure ends the harness with its command line."""
    try:
        return subprocess.run(command, check=True, **kwargs)
    except (subprocess.CalledProcessError, FileNotFoundError) as error:
        raise Failure(f"{' '.join(map(str, command))}: {error}") from None


def configure_if_missing(preset, env=None, what=""):
    """Configures build/<preset> with `cmake --preset` when it has no
    CMakeCache.txt, with `env`'s variables added to the environment (the
    project's options that CMake reads from it); `what` tells the log what
    the configure brings. Returns the build directory."""
    directory = ROOT / "build" / preset
    if not (directory / "CMakeCache.txt").is_file():
        log(f"build/{preset} is missing: configuring it{what}")
        run(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL,
            env={**os.environ, **(env or {})})
    return directory


def as_root(command):
    return command if os.geteuid() == 0 else ["sudo", *command]
