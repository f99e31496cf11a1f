"""The initramfs the guest boots from, written here as a newc cpio archive."""

import fnmatch
import os
import stat
from pathlib import Path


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
