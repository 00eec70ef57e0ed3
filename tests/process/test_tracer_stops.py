"""A tracer's stop at the very entry of a call of the watched pause (gdb's `catch syscall`,
then `continue`): held past the pause's deadline and let go with PTRACE_CONT, which leaves
no signal pending, the line that is due comes at once, since the pause ends at a timer armed
for its deadline and not at a timeout reckoned before the stop."""

import ctypes
import os
import threading
import time
import unittest

from harness.program import HEADER, LINE, end, start, stream
from harness.schedstat import Moment, running_time
from harness.stops import PTRACE_DETACH, PTRACE_INTERRUPT, PTRACE_SEIZE, Ptrace, ptrace

PTRACE_CONT, PTRACE_SYSCALL, PTRACE_GET_SYSCALL_INFO = 7, 24, 0x420e
PTRACE_O_TRACESYSGOOD = 1
SYSCALL_ENTRY = 1
# The calls of the watched pause by the number the kernel sees: under the emulator, the
# calls it makes for the program, which are the host's.
AUDIT_ARCH_X86_64, AUDIT_ARCH_I386 = 0xc000003e, 0x40000003
# A 32-bit C library arms the timer with timerfd_settime64 only for a time that needs it.
CALLS = {
    AUDIT_ARCH_X86_64: {"epoll_pwait": {281}, "timerfd_settime": {286}},
    AUDIT_ARCH_I386: {"epoll_pwait": {319}, "timerfd_settime": {325, 411}},
}


class SyscallInfo(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("stack_pointer", ctypes.c_uint64),
                ("nr", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6), ("more", ctypes.c_uint64)]


class Tracer:
    """A debugger's hold on one process: seized, run from call to call to the entry of the
    named call and held there, let go with PTRACE_CONT, and detached, whatever state it is in."""

    def __init__(self, pid):
        self.pid, self.held = pid, False
        ptrace(PTRACE_SEIZE, pid, None, PTRACE_O_TRACESYSGOOD)
        ptrace(PTRACE_INTERRUPT, pid)
        os.waitpid(pid, 0)
        self.held = True

    def hold_at_entry_of(self, name, deadline):
        """True once the process is held at the entry of the named call, False at the deadline."""
        info = SyscallInfo()
        while time.monotonic() < deadline:
            ptrace(PTRACE_SYSCALL, self.pid, None, None)
            _, status = os.waitpid(self.pid, 0)
            if not os.WIFSTOPPED(status) or os.WSTOPSIG(status) != 0x85:  # SIGTRAP | 0x80: a call
                continue
            ptrace(PTRACE_GET_SYSCALL_INFO, self.pid, ctypes.sizeof(info), ctypes.addressof(info))
            if info.op == SYSCALL_ENTRY and info.nr in CALLS.get(info.arch, {}).get(name, ()):
                return True
        return False

    def let_go(self):
        """As a debugger's continue: the process runs on, still traced, with no signal pending."""
        ptrace(PTRACE_CONT, self.pid, None, None)
        self.held = False

    def detach(self):
        if not self.held:
            ptrace(PTRACE_INTERRUPT, self.pid)
            os.waitpid(self.pid, 0)
        ptrace(PTRACE_DETACH, self.pid, None, None)


class TracerStopTest(unittest.TestCase):
    def test_a_continue_from_a_stop_at_the_entry_of_the_wait_or_the_arming_gives_the_line_at_once(self):
        refused = Ptrace.unavailable()
        if refused:
            self.skipTest(refused)
        for name in ("epoll_pwait", "timerfd_settime"):
            with self.subTest(held_at=name):
                reader, writer = os.pipe()
                process = start(stdin=reader, preexec_fn=os.setsid)
                arrivals, out = [], [b""]

                def read_lines():
                    fd = process.stdout.fileno()
                    while True:
                        chunk = os.read(fd, 65536)
                        if not chunk:
                            return
                        out[0] += chunk
                        while len(HEADER) + len(LINE) * (len(arrivals) + 1) <= len(out[0]):
                            arrivals.append(Moment(process.pid))

                reading = threading.Thread(target=read_lines, daemon=True)
                reading.start()
                try:
                    deadline = time.monotonic() + 10
                    while len(arrivals) < 2 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertEqual(len(arrivals), 2, "no second line")
                    # The next call of that name after the second line.
                    tracer = Tracer(process.pid)
                    try:
                        self.assertTrue(tracer.hold_at_entry_of(name, time.monotonic() + 10),
                                        "never at the entry of %s" % name)
                        held = time.monotonic()
                        time.sleep(1.5)
                        # Held, it writes nothing: what it wrote before is whole lines.
                        lines_held = len(arrivals)
                        self.assertEqual(out[0], stream(lines_held), "a line cut by the hold")
                        resumed = Moment(process.pid)
                        tracer.let_go()
                        deadline = time.monotonic() + 5
                        while len(arrivals) == lines_held and time.monotonic() < deadline:
                            time.sleep(0.001)
                    finally:
                        # A traced process would stop at the signal that ends it, for its
                        # tracer to let through: it goes untraced whatever happened.
                        tracer.detach()
                    self.assertGreater(len(arrivals), lines_held, "no line after the continue")
                    self.assertLessEqual(running_time(resumed, arrivals[lines_held]), 0.05,
                                         "the line came %.3f s after the continue, held %.3f s"
                                         % (arrivals[lines_held] - resumed, resumed - held))
                    # And the stream goes on as it was.
                    deadline = time.monotonic() + 3
                    while len(arrivals) < lines_held + 2 and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertEqual(out[0][:len(stream(len(arrivals)))], stream(len(arrivals)))
                    self.assertGreaterEqual(len(arrivals), lines_held + 2)
                finally:
                    end(process, group=True)
                    reading.join(5)
                    process.stdout.close()
                    os.close(reader)
                    os.close(writer)


if __name__ == "__main__":
    unittest.main()
