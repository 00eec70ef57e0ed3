"""Runs the real stillclock binary and reads what it does: bytes, system calls, exit, stderr.

STILLCLOCK names the binary; STILLCLOCK_EMULATOR, when set, the emulator that runs it
(qemu-aarch64 for the Arm build).
"""

import ctypes
import errno
import fcntl
import os
import re
import resource
import select
import shlex
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time
import unittest
from pathlib import Path

BINARY = os.environ["STILLCLOCK"]
EMULATOR = shlex.split(os.environ.get("STILLCLOCK_EMULATOR", ""))
EXPECTED = Path(__file__).with_name("expected")
HEADER = (EXPECTED / "header").read_bytes()
LINE = (EXPECTED / "status_line").read_bytes()

# The position in the diagnostic is the program's own; the rest of it is fixed.
DIAGNOSTIC = re.compile(
    rb"\A\nthread 'main' panicked at src/[a-z_]+\.cpp:[0-9]+:[0-9]+:\n(?P<message>[^\n]*)\nnote: [^\n]+\n\Z")

needs_native = unittest.skipIf(EMULATOR, "strace sees the emulator's calls, not the program's")
# A dynamic build (for distributions) loads the system's libraries at start.
DYNAMIC = " INTERP " in subprocess.run(["readelf", "-lW", BINARY], capture_output=True, text=True).stdout

# The names strace takes for a socket's recv, whichever call the C library makes of it.
RECV = "/^recv(from)?$"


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


def read_chunks(fd, seconds):
    """Yields what arrives on fd, as it arrives, until the time is up or the output ends."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            yield chunk


def read_for(fd, seconds):
    """Everything that arrives on fd within the given time."""
    return b"".join(read_chunks(fd, seconds))


def read_until(fd, size, seconds):
    """Reads until size bytes have arrived, or the time is up."""
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < size and (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, size - len(data))
            if not chunk:
                break
            data += chunk
    return data


def waited_for_cpu(task):
    """Seconds that a task ("PID", or "self/task/TID" for a thread of this process) has spent
    runnable but waiting for a CPU: the second field of its schedstat. 0 where the kernel keeps
    none, or the task has gone."""
    try:
        return int(Path(f"/proc/{task}/schedstat").read_text().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def descendants(pid):
    """The processes below pid, children first: a tracer's tracee, say."""
    try:
        children = [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (OSError, ValueError):
        return []
    return children + [below for child in children for below in descendants(child)]


def program_waited_for_cpu(pid):
    """What process pid and every process below it have so far waited for a CPU."""
    return sum(waited_for_cpu(process) for process in [pid, *descendants(pid)])


class Moment(float):
    """A reading of time.monotonic(), with how long the program (process pid, and what runs
    below it: under strace, strace and its tracee) and the test (every thread of this process:
    the one that reads the line, and any that holds the interpreter lock it waits for) had by
    then waited for a CPU: the time between two moments less what they waited tells a late
    program from a starved machine."""

    def __new__(cls, pid):
        moment = super().__new__(cls, time.monotonic())
        test = [f"self/task/{tid}" for tid in os.listdir("/proc/self/task")]
        moment.starved = program_waited_for_cpu(pid) + sum(waited_for_cpu(task) for task in test)
        return moment


def running_time(start, end):
    """The time from one Moment to a later one, less the time that the program and the test
    spent waiting for a CPU in between. Only for upper bounds: a wait for a CPU can never make
    a line early."""
    return (end - start) - max(0.0, end.starved - start.starved)


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, from the state on."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def cpu_nanoseconds(pid):
    """The CPU time that a running process has used so far, to the nanosecond: the first field
    of its schedstat, where stat counts whole clock ticks."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def cpu_seconds(pid):
    """User and system CPU time that a running process has used so far."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stopped(pid):
    """Whether the kernel has the process stopped: T, or t for a process that a tracer holds
    (strace keeps a traced process's group stop as such)."""
    return stat_fields(pid)[0] in ("T", "t")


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


class Call(tuple):
    """One traced call: (name, arguments, result, seconds), and when it began, in seconds of the
    wall clock, where the log gives it (strace -ttt)."""

    def __new__(cls, fields, when=None):
        call = super().__new__(cls, fields)
        call.when = when
        return call


class Trace:
    """An strace log of one run: the calls in order, each a Call.

    With emulated, the log is qemu's own (-strace), whose arguments stand without spaces
    after the commas; they are given here as strace writes them. starved: how long strace and
    the program waited for a CPU in the run: strace times a call from when it handles its
    entry to when it handles its exit, so a call may seem longer by as much, and upper bounds
    on those times allow for it.
    """

    CALL = re.compile(r"^(?:\d+\s+)?(?:(?P<when>\d+\.\d+) )?(?P<name>\w+)\((?P<args>.*)\)\s+= (?P<result>-?\d+|\?)"
                      r"(?P<rest>[^<]*)(?:<(?P<seconds>[\d.]+)>)?$")

    # What the C library of a 32-bit machine, or of one without a recv call, makes of the same
    # C calls: the names and flags of a 64-bit x86 machine stand for them here.
    SAME_CALL = {"fcntl64": "fcntl", "recv": "recvfrom", "clock_gettime64": "clock_gettime",
                 "timerfd_settime64": "timerfd_settime"}

    def __init__(self, log_text, emulated=False, starved=0.0):
        self.calls, self.starved = [], starved
        for line in log_text.splitlines():
            match = self.CALL.match(line)
            if match:
                seconds = float(match["seconds"]) if match["seconds"] else None
                name = re.sub(r"_time64$", "", match["name"])
                arguments = match["args"].replace(",", ", ") if emulated else match["args"]
                self.calls.append(Call((self.SAME_CALL.get(name, name), arguments.replace("|O_LARGEFILE", ""),
                                        match["result"] + match["rest"].rstrip(), seconds),
                                       float(match["when"]) if match["when"] else None))

    def after_exec(self):
        """The calls that the program itself made: those after the last execve, from its first
        look at the standard descriptors (a poll of all three, or the poll injected to fail).
        What comes before is the C library's start-up, and the dynamic loader's in a dynamic
        build."""
        last = max(i for i, call in enumerate(self.calls) if call[0] == "execve")
        calls = self.calls[last + 1:]
        first = next((i for i, call in enumerate(calls) if call[0] == "poll" and call[1].startswith("[{fd=0,")), 0)
        return calls[first:]

    def writes(self, fd):
        return [call for call in self.calls if call[0] == "write" and call[1].startswith(f"{fd}, ")]

    def all_writes_taken_whole(self, fd):
        """Whether every write on fd took all the bytes it was offered."""
        return all(call[2] == offered(call) for call in self.writes(fd))


def nanoseconds(text):
    """The first timespec in a traced call's text, in nanoseconds."""
    seconds, fraction = re.search(r"tv_sec ?= ?(\d+), ?tv_nsec ?= ?(\d+)", text).groups()
    return int(seconds) * 10**9 + int(fraction)


def offered(call):
    """The byte count that a traced write call offered, as strace shows it."""
    return call[1].rsplit(", ", 1)[1]


def limit_descriptors_to_three():
    """A launcher that leaves the program no descriptor to spare beyond the standard three."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))


# A seccomp filter that refuses timerfd_create with ENOSYS, for x86-64 and i386 callers (the
# native and i386 binaries, and the emulator that runs the others): classic BPF over
# seccomp_data, whose system call number is at offset 0 and whose audit architecture is at 4.
_BPF_LOAD, _BPF_JUMP_IF_EQUAL, _BPF_RETURN = 0x20, 0x15, 0x06
_AUDIT_ARCH_X86_64, _AUDIT_ARCH_I386 = 0xC000003E, 0x40000003
_TIMERFD_CREATE_X86_64, _TIMERFD_CREATE_I386 = 283, 322
_SECCOMP_RET_ALLOW, _SECCOMP_RET_ERRNO = 0x7FFF0000, 0x00050000
_NO_TIMER_FILTER = (
    (_BPF_LOAD, 0, 0, 4),
    (_BPF_JUMP_IF_EQUAL, 0, 2, _AUDIT_ARCH_X86_64),
    (_BPF_LOAD, 0, 0, 0),
    (_BPF_JUMP_IF_EQUAL, 4, 3, _TIMERFD_CREATE_X86_64),
    (_BPF_JUMP_IF_EQUAL, 0, 2, _AUDIT_ARCH_I386),
    (_BPF_LOAD, 0, 0, 0),
    (_BPF_JUMP_IF_EQUAL, 1, 0, _TIMERFD_CREATE_I386),
    (_BPF_RETURN, 0, 0, _SECCOMP_RET_ALLOW),
    (_BPF_RETURN, 0, 0, _SECCOMP_RET_ERRNO | errno.ENOSYS),
)


def refuse_timerfd_create():
    """A launcher that has the kernel refuse timerfd_create (ENOSYS) to the program, or to the
    emulator that runs it, with no tracer: a traced program's stops and continues go through
    strace, which on a loaded machine was seen to keep a SIGSTOPped program running, or a
    SIGCONTed one stopped, for seconds. Only on an x86-64 machine, whose numbers it knows."""
    class Instruction(ctypes.Structure):
        _fields_ = [("code", ctypes.c_ushort), ("jt", ctypes.c_ubyte), ("jf", ctypes.c_ubyte), ("k", ctypes.c_uint)]

    class Program(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(Instruction))]

    instructions = (Instruction * len(_NO_TIMER_FILTER))(*(Instruction(*i) for i in _NO_TIMER_FILTER))
    program = Program(len(_NO_TIMER_FILTER), instructions)
    libc = ctypes.CDLL(None, use_errno=True)
    pr_set_no_new_privs, pr_set_seccomp, seccomp_mode_filter = 38, 22, 2
    if (libc.prctl(pr_set_no_new_privs, 1, 0, 0, 0) != 0
            or libc.prctl(pr_set_seccomp, seccomp_mode_filter, ctypes.byref(program), 0, 0) != 0):
        raise OSError(ctypes.get_errno(), "the seccomp filter was refused")


def refusing(*calls):
    """A command prefix that runs the program under strace as a system call filter that refuses
    the given calls (strace's inject= specs), in every thread: under the emulator, the calls it
    makes for the program. strace runs as a detached grandchild (-D), so the process started
    is the program itself, for its signals, its CPU time and its exit; in a process group of
    its own (-DD), so that the helper it forks and ends does not leave the program's group
    orphaned while the program waits stopped for the tracer, which would have the kernel
    send it SIGHUP (a program seen to end, now and then, on a loaded machine)."""
    return ["strace", "-qq", "-f", "-DD", "-o", "/dev/null", *(part for call in calls for part in ("-e", f"inject={call}")),
            "--"]


def run_traced(seconds, *strace_options, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
               wrapper=None, expect_exit=False, at_least=0, preexec_fn=None):
    """Runs the program under strace for the given time (or until it exits, when expect_exit).

    Returns (stdout bytes, stderr bytes, returncode, Trace). strace's own output goes to a file,
    so the program's standard error is its own. wrapper is a shell command to exec the program
    through, with "$0" standing for it; preexec_fn runs in strace's process before its exec,
    where no call is traced yet. With at_least, the run goes on past its time, for up to
    30 s more, until that many bytes have come: a traced start on a starved machine can take
    most of a second.
    """
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "trace"
        prefix = ["strace", "-qq", "-T", "-s", "4096", "-o", str(log), *strace_options, "--"]
        program = command()
        if wrapper:
            prefix += ["sh", "-c", wrapper]
        process = subprocess.Popen(prefix + program, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=preexec_fn)
        out = b""
        deadline = time.monotonic() + seconds
        if stdout == subprocess.PIPE:
            out = read_for(process.stdout.fileno(), seconds)
            if len(out) < at_least:
                out += read_until(process.stdout.fileno(), at_least - len(out), 30)
        if not expect_exit:
            # The output may end early (a wrapper closed it); the run lasts its time all the same.
            time.sleep(max(0.0, deadline - time.monotonic()))
        else:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        # strace and the program, whole lifetimes: the run.
        starved = program_waited_for_cpu(process.pid)
        err = end(process, group=True)
        if stdout == subprocess.PIPE:
            process.stdout.close()
        return out, err, process.returncode, Trace(log.read_text(), starved=starved)


def run_emulated_traced(seconds, stdin=subprocess.DEVNULL, at_least=0):
    """Runs the program under the emulator with its system call log for the given time, or
    longer until at_least bytes have come, as run_traced does.

    Returns (stdout bytes, Trace).
    """
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "calls"
        process = subprocess.Popen([EMULATOR[0], "-strace", "-D", str(log), *EMULATOR[1:], BINARY],
                                   stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = read_for(process.stdout.fileno(), seconds)
        if len(out) < at_least:
            out += read_until(process.stdout.fileno(), at_least - len(out), 30)
        end(process)
        process.stdout.close()
        return out, Trace(log.read_text(), emulated=True)


CLICK = (b'{"name":"clock","instance":"edt","button":1,"modifiers":[],"x":1850,"y":12,'
         b'"relative_x":50,"relative_y":12,"output_x":1800,"output_y":0,"width":100,"height":24},\n')


def line_arrivals(fd, pid, seconds, arrivals=None):
    """Reads for the given time the output of process pid; returns the bytes and the arrival
    of each status line (a Moment), which go into arrivals as they come when that list is
    given."""
    data, arrivals = b"", [] if arrivals is None else arrivals
    for chunk in read_chunks(fd, seconds):
        data += chunk
        while len(HEADER) + len(LINE) * (len(arrivals) + 1) <= len(data):
            arrivals.append(Moment(pid))
    return data, arrivals


def gaps(arrivals):
    """The times between one status line and the next, as measured."""
    return [b - a for a, b in zip(arrivals, arrivals[1:])]


def unstarved_gaps(arrivals):
    """The same, plus what the program and the test waited for a CPU on the way to the line
    that begins each gap: what lower bounds hold. A pause ends a second after its line went
    out, so a line that the test reads late for want of a CPU makes the gap after it short by
    as much, while a pause that ends early does so on an idle machine too."""
    return [(b - a) + max(0.0, a.starved - before.starved)
            for before, a, b in zip([arrivals[0], *arrivals], arrivals, arrivals[1:])]


def running_gaps(arrivals):
    """The same, less the time that the program and the test spent waiting for a CPU: what
    upper bounds hold, so that a starved machine does not pass for a late program."""
    return [running_time(a, b) for a, b in zip(arrivals, arrivals[1:])]


class LineReader(threading.Thread):
    """Reads a running program's status lines in the background for the given time, while the
    test writes its input: out and arrivals as line_arrivals gives them, out once joined,
    arrivals as they come."""

    def __init__(self, process, seconds):
        super().__init__()
        self.process, self.seconds, self.arrivals = process, seconds, []
        self.start()

    def run(self):
        self.out, _ = line_arrivals(self.process.stdout.fileno(), self.process.pid, self.seconds, self.arrivals)


def input_pair(kind):
    """(read end, write end) of a standard input of this kind: a pipe or a socket type."""
    if kind == "pipe":
        return os.pipe()
    types = {"stream socket": socket.SOCK_STREAM, "seqpacket socket": socket.SOCK_SEQPACKET,
             "datagram socket": socket.SOCK_DGRAM}
    return tuple(side.detach() for side in socket.socketpair(socket.AF_UNIX, types[kind]))


def unread(writer):
    """How many bytes written to writer (a pipe's or a stream socket's end) the reader has not
    taken yet."""
    request = termios.TIOCOUTQ if stat.S_ISSOCK(os.fstat(writer).st_mode) else termios.FIONREAD
    return struct.unpack("i", fcntl.ioctl(writer, request, b"\0" * 4))[0]


def drained(writer, seconds):
    """Whether the reader takes everything written to writer within the given time: a starved
    program drains late, one that stopped watching never does."""
    deadline = time.monotonic() + seconds
    while unread(writer) and time.monotonic() < deadline:
        time.sleep(0.01)
    return unread(writer) == 0


def click_drained(writer, seconds=1.5):
    """Writes one click and says whether the program took it within the given time."""
    os.write(writer, CLICK)
    return drained(writer, seconds)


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
