"""Debian packages of any architecture, downloaded with apt-get once and
unpacked with dpkg beside the .deb files, in a cache outside the tree."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from . import Failure, as_root, log, run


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
