"""Runs the real stillclock binary and reads what it does: bytes, system calls, exit, stderr.

STILLCLOCK names the binary; STILLCLOCK_EMULATOR, when set, the emulator that runs it
(qemu-aarch64 for the Arm build).
"""

import os
import re
import select
import shlex
import signal
import subprocess
import tempfile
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


def cpu_seconds(pid):
    """User and system CPU time that a running process has used so far."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stopped(pid):
    """Whether the kernel has the process stopped (state T)."""
    return stat_fields(pid)[0] == "T"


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


def run_traced(seconds, *strace_options, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
               wrapper=None, expect_exit=False):
    """Runs the program under strace for the given time (or until it exits, when expect_exit).

    Returns (stdout bytes, stderr bytes, returncode, Trace). strace's own output goes to a file,
    so the program's standard error is its own. wrapper is a shell command to exec the program
    through, with "$0" standing for it.
    """
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "trace"
        prefix = ["strace", "-qq", "-T", "-s", "4096", "-o", str(log), *strace_options, "--"]
        program = command()
        if wrapper:
            prefix += ["sh", "-c", wrapper]
        process = subprocess.Popen(prefix + program, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                   start_new_session=True)
        out = b""
        deadline = time.monotonic() + seconds
        if stdout == subprocess.PIPE:
            out = read_for(process.stdout.fileno(), seconds)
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


def run_emulated_traced(seconds, stdin=subprocess.DEVNULL):
    """Runs the program under the emulator with its system call log for the given time.

    Returns (stdout bytes, Trace).
    """
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "calls"
        process = subprocess.Popen([EMULATOR[0], "-strace", "-D", str(log), *EMULATOR[1:], BINARY],
                                   stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = read_for(process.stdout.fileno(), seconds)
        end(process)
        process.stdout.close()
        return out, Trace(log.read_text(), emulated=True)
