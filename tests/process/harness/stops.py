"""The ways a process is held still while its clock runs on: SIGSTOP and SIGCONT, a ptrace
stop, a freezer cgroup."""

import ctypes
import os
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from harness.schedstat import stopped

PTRACE_SEIZE, PTRACE_INTERRUPT, PTRACE_DETACH = 0x4206, 0x4207, 17
libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = (ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p)
libc.ptrace.restype = ctypes.c_long


def ptrace(request, pid, address=None, data=None):
    """One ptrace request; a refusal raises OSError with the kernel's error."""
    result = libc.ptrace(request, pid, address, data)
    if result == -1:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))
    return result


class SignalStop:
    """Stops a process with SIGSTOP, as both bars do while they are hidden, and continues it
    with SIGCONT when they show."""

    def __init__(self, process):
        self.process = process

    @staticmethod
    def unavailable():
        return None

    def stop(self):
        # Sent again until the kernel has the process stopped: under strace on a loaded
        # machine, a SIGSTOP was seen to go by without a stop (a second one changes nothing
        # for a process already stopped).
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not stopped(self.process.pid):
            self.process.send_signal(signal.SIGSTOP)
            sent = time.monotonic()
            while time.monotonic() - sent < 0.5 and not stopped(self.process.pid):
                time.sleep(0.001)
        return stopped(self.process.pid)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def close(self):
        pass


class Ptrace:
    """Holds a process in a ptrace stop, as a debugger or `strace -p` attaching does: seized and
    interrupted, so no SIGSTOP and no SIGCONT is involved, then detached."""

    def __init__(self, process):
        self.pid = process.pid

    @staticmethod
    def unavailable():
        """The kernel's answer where it refuses to let this process trace a child, or None."""
        child = subprocess.Popen(["sleep", "30"])
        try:
            ptrace(PTRACE_SEIZE, child.pid)
            return None
        except OSError as error:
            return "the kernel refuses ptrace here: " + error.strerror
        finally:
            child.kill()
            child.wait()

    def stop(self):
        ptrace(PTRACE_SEIZE, self.pid)
        ptrace(PTRACE_INTERRUPT, self.pid)
        # The tracer's wait: the process is held from now on.
        _, status = os.waitpid(self.pid, 0)
        return os.WIFSTOPPED(status)

    def resume(self):
        ptrace(PTRACE_DETACH, self.pid)

    def close(self):
        pass


def cgroup_mount(kind):
    """Where a cgroup hierarchy of this kind is mounted ("cgroup2", or the v1 "freezer"), or None."""
    for line in Path("/proc/self/mounts").read_text().splitlines():
        _, where, fstype, options = line.split()[:4]
        if kind == "cgroup2" and fstype == "cgroup2" or fstype == "cgroup" and kind in options.split(","):
            return Path(where)
    return None


class Freezer:
    """A freezer cgroup of the test's own holding one process, as `docker pause` or `systemctl
    freeze` makes: v2's cgroup.freeze where it can be made, else the v1 freezer."""

    @staticmethod
    def unavailable():
        """Why no freezer cgroup can be made here, or None."""
        if os.geteuid() != 0:
            return "a freezer cgroup needs root"
        hierarchy = next(Freezer.hierarchies(), None)
        if not hierarchy:
            return "no writable cgroup2 or v1 freezer hierarchy"
        # Asked of the kernel: a cgroup made and removed again.
        try:
            Path(tempfile.mkdtemp(prefix="stillclock-probe-", dir=hierarchy[0])).rmdir()
        except OSError as error:
            return f"the kernel refuses a cgroup in {hierarchy[0]}: {error}"
        return None

    @staticmethod
    def hierarchies():
        """The writable hierarchies, v2 first, as (root or None, file, frozen, thawed)."""
        for kind, file, frozen, thawed in (("cgroup2", "cgroup.freeze", "1", "0"),
                                           ("freezer", "freezer.state", "FROZEN", "THAWED")):
            root = cgroup_mount(kind)
            if root and os.access(root, os.W_OK):
                yield root, file, frozen, thawed

    def __init__(self, process):
        root, self.file, self.frozen, self.thawed = next(Freezer.hierarchies())
        # A name that no other suite can reach, whatever pid namespace it runs in: two build
        # roots each have a pid namespace of their own, so pids repeat between suites.
        self.group = Path(tempfile.mkdtemp(prefix="stillclock-test-", dir=root))
        (self.group / "cgroup.procs").write_text(str(process.pid))

    def set(self, state):
        (self.group / self.file).write_text(state)

    def stop(self):
        self.set(self.frozen)
        # Frozen for certain, as the kernel says.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if self.file == "cgroup.freeze":
                if "frozen 1" in (self.group / "cgroup.events").read_text().splitlines():
                    return True
            elif (self.group / self.file).read_text().strip() == self.frozen:
                return True
            time.sleep(0.01)
        return False

    def resume(self):
        self.set(self.thawed)

    def close(self):
        """Removes the cgroup, once its process has been reaped."""
        deadline = time.monotonic() + 5
        while True:
            try:
                self.group.rmdir()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
