"""QEMU's process and its QMP socket."""

import ctypes
import json
import signal
import socket
import subprocess
import time

from . import Failure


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
