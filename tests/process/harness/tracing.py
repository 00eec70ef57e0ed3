"""The program's system calls: run under strace (or the emulator's own log) and read back as
calls, and refused by a seccomp filter or strace's fault injection."""

import ctypes
import errno
import re
import subprocess
import tempfile
import time
from pathlib import Path

from harness.program import BINARY, EMULATOR, command, end
from harness.reading import read_for, read_until
from harness.schedstat import program_waited_for_cpu

# The names strace takes for a socket's recv, whichever call the C library makes of it.
RECV = "/^recv(from)?$"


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
