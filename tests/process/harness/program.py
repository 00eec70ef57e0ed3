"""The real stillclock binary: how it is started and ended, and the bytes it must write.

STILLCLOCK names the binary; STILLCLOCK_EMULATOR, when set, the emulator that runs it
(qemu-aarch64 for the Arm build).
"""

import os
import re
import resource
import shlex
import signal
import subprocess
import unittest
from pathlib import Path

BINARY = os.environ["STILLCLOCK"]
EMULATOR = shlex.split(os.environ.get("STILLCLOCK_EMULATOR", ""))
EXPECTED = Path(__file__).resolve().parent.parent / "expected"
HEADER = (EXPECTED / "header").read_bytes()
LINE = (EXPECTED / "status_line").read_bytes()

# The position in the diagnostic is the program's own; the rest of it is fixed.
DIAGNOSTIC = re.compile(
    rb"\A\nthread 'main' panicked at src/[a-z_]+\.cpp:[0-9]+:[0-9]+:\n(?P<message>[^\n]*)\nnote: [^\n]+\n\Z")

needs_native = unittest.skipIf(EMULATOR, "strace sees the emulator's calls, not the program's")
# A dynamic build (for distributions) loads the system's libraries at start.
DYNAMIC = " INTERP " in subprocess.run(["readelf", "-lW", BINARY], capture_output=True, text=True).stdout


def kernel_refusal(*probe):
    """Runs a probe command that needs something of the kernel (a mount or user namespace, a
    mount in one); returns what it said where it failed, or None where the kernel allows it.
    A test that needs it skips with the kernel's own answer, not a guess from who runs it."""
    try:
        done = subprocess.run(probe, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    except OSError as error:
        return str(error)
    return None if done.returncode == 0 else (done.stderr.strip() or f"status {done.returncode}")


def stream(lines):
    """The exact bytes of the stream after the given number of status lines."""
    return HEADER + LINE * lines


def command(*arguments):
    return EMULATOR + [BINARY, *arguments]


def start(*arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
          env=None, preexec_fn=None, prefix=()):
    return subprocess.Popen([*prefix, *command(*arguments)], stdin=stdin, stdout=stdout,
                            stderr=stderr, env=env, preexec_fn=preexec_fn)


def end(process, sig=signal.SIGTERM, group=False):
    """Ends a process that should still be running; returns its standard error.

    With group, the signal goes to the process group that the process leads: strace leaves its
    tracee running when only strace is signalled.
    """
    if process.poll() is None:
        if group:
            os.killpg(process.pid, sig)
        else:
            process.send_signal(sig)
    try:
        _, err = process.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        _, err = process.communicate()
    return err or b""


def filled_pipe(nonblocking):
    """A pipe whose buffer is already full of filler bytes; returns (read end, write end, filler)."""
    reader, writer = os.pipe()
    os.set_blocking(writer, False)
    filler = 0
    try:
        while True:
            filler += os.write(writer, b"x" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, not nonblocking)
    return reader, writer, filler


def limit_descriptors_to_three():
    """A launcher that leaves the program no descriptor to spare beyond the standard three."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))
