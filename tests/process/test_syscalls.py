"""The system calls of a running stillclock, read with strace, and faults injected into them."""

import os
import re
import subprocess
import time
import unittest

from harness.program import EMULATOR, HEADER, LINE, needs_native, stream
from harness.tracing import nanoseconds, offered, run_emulated_traced, run_traced

ONE_LINE = ["write 3", "write 364", "write 1", "write 4"]


def tokens(calls):
    """The calls from the first write on, as "write N" for descriptor 1 and the name otherwise."""
    first = next(i for i, call in enumerate(calls) if call[0] == "write")
    result = []
    for call in calls[first:]:
        if call[0] == "write" and call[1].startswith("1, "):
            result.append(f"write {offered(call)}")
        else:
            result.append(call[0])
    return result


def assert_four_writes_and_the_wait_per_line(test, calls, out, wait):
    """The header's two writes, then per line its four writes and the calls of its wait, and
    nothing else."""
    seen = tokens(calls)
    per_line = len(ONE_LINE) + len(wait)
    lines = (len(seen) - 2 + 1) // per_line
    test.assertGreaterEqual(lines, 3)
    expected = ["write 37", "write 2"] + (ONE_LINE + wait) * lines
    test.assertEqual(seen, expected[:len(seen)])
    test.assertEqual(out, stream(lines))


def assert_sleeps_end_a_second_after_each_line(test, calls, emulated):
    """Every plain sleep waits, on the monotonic clock, for the instant one second after the
    last write of its line. Under the emulator, every clock reading is a call in the log, and
    each deadline is the reading before it plus exactly one second. Natively the readings stay
    in user space, and the deadline is compared with the time the line's last write returned
    (strace -ttt, on the wall clock, taken over to the monotonic clock here)."""
    sleeps = [i for i, call in enumerate(calls) if call[0] == "clock_nanosleep"]
    test.assertGreaterEqual(len(sleeps), 2)
    readings = [call for call in calls if call[0] == "clock_gettime"]
    test.assertTrue(all(call[1].startswith("CLOCK_MONOTONIC, ") for call in readings), readings)
    wall_minus_monotonic = time.time() - time.monotonic()
    for i in sleeps:
        clock, flags, _ = calls[i][1].split(", ", 2)
        test.assertEqual((clock, flags), ("CLOCK_MONOTONIC", "1" if emulated else "TIMER_ABSTIME"), calls[i])
        deadline = nanoseconds(calls[i][1])
        if emulated:
            reading = next(call for call in reversed(calls[:i]) if call[0] == "clock_gettime")
            test.assertEqual(deadline - nanoseconds(reading[2]), 10**9, (reading, calls[i]))
        else:
            write = next(call for call in reversed(calls[:i]) if call[0] == "write")
            written = write.when + write[3] - wall_minus_monotonic
            test.assertAlmostEqual(deadline / 1e9, written + 1, delta=0.05, msg=(write, calls[i]))


def assert_no_signal_handled(test, calls):
    """The one disposition the program sets is SIGPIPE's, to ignored: it handles no signal."""
    actions = [call for call in calls if call[0] == "rt_sigaction"]
    test.assertEqual(len(actions), 1, actions)
    test.assertRegex(actions[0][1], r"^SIGPIPE, (\{sa_handler=SIG_IGN|0x)", actions)


def assert_waits_end_at_the_timer_armed_for_the_deadline(test, calls, emulated):
    """Each pause arms the timer, with an absolute time, at the deadline a second after the
    line's last write, and its wait for input takes the time left to that deadline, rounded
    up to the millisecond, only in case the timer should not fire: at most a second, never
    nothing. A 32-bit C library that handed the kernel a mangled time would show here."""
    waits = [call for call in calls if call[0] == "epoll_pwait"]
    test.assertGreaterEqual(len(waits), 2)
    for call in waits:
        # epoll_pwait(epfd, events, maxevents, timeout, sigmask, sigsetsize); qemu's log gives
        # the events as an address.
        timeout = int(re.match(r"^\d+, (?:\[.*\]|0x[0-9a-f]+|\d+), 2, (-?\d+), ", call[1])[1])
        test.assertTrue(0 < timeout <= 1000, call)
    armings = [i for i, call in enumerate(calls) if call[0] == "timerfd_settime"]
    test.assertGreaterEqual(len(armings), 2)
    wall_minus_monotonic = time.time() - time.monotonic()
    for i in armings:
        # timerfd_settime(fd, flags, new, old): qemu's log gives the flags as a number and the
        # times as an address, so there only the flag is read.
        flags = calls[i][1].split(", ")[1]
        test.assertIn(flags, ("1",) if emulated else ("TFD_TIMER_ABSTIME",), calls[i])
        if emulated:
            continue
        deadline = nanoseconds(calls[i][1].split("it_value=")[1])
        write = next(call for call in reversed(calls[:i]) if call[0] == "write")
        written = write.when + write[3] - wall_minus_monotonic
        test.assertAlmostEqual(deadline / 1e9, written + 1, delta=0.05, msg=(write, calls[i]))


def quiet_inputs():
    """Standard inputs on which nothing arrives, with the wait each gives: name -> (stdin, wait).
    The caller closes the descriptors in opened."""
    terminal, terminal_peer = os.openpty()
    reader, writer = os.pipe()
    opened = [terminal, terminal_peer, reader, writer]
    return {
        "/dev/null": (subprocess.DEVNULL, ["clock_nanosleep"]),
        "terminal": (terminal_peer, ["clock_nanosleep"]),
        "quiet pipe": (reader, ["timerfd_settime", "epoll_pwait"]),
    }, opened


class RunningCallsTest(unittest.TestCase):
    def test_four_writes_and_the_wait_per_line_and_nothing_else(self):
        cases, opened = quiet_inputs()
        try:
            for name, (stdin, wait) in cases.items():
                with self.subTest(stdin=name):
                    if EMULATOR:
                        out, trace = run_emulated_traced(3.5, stdin=stdin, at_least=len(stream(3)))
                        # qemu-user gives the guest no vDSO, so its clock readings are calls
                        # here; on the hardware they stay in user space.
                        calls = trace.calls
                    else:
                        out, _, _, trace = run_traced(3.5, "-ttt", stdin=stdin, at_least=len(stream(3)))
                        calls = trace.after_exec()
                    assert_four_writes_and_the_wait_per_line(
                        self, [call for call in calls if call[0] != "clock_gettime"], out, wait)
                    self.assertFalse({"read", "preadv2", "recvfrom", "splice"} & {call[0] for call in calls},
                                     "nothing arrived, so nothing is read")
                    assert_no_signal_handled(self, calls)
                    if wait == ["clock_nanosleep"]:
                        assert_sleeps_end_a_second_after_each_line(self, calls, bool(EMULATOR))
                    else:
                        assert_waits_end_at_the_timer_armed_for_the_deadline(self, calls, bool(EMULATOR))
                    if EMULATOR:
                        continue
                    for _, arguments, result, seconds in (call for call in calls if call[0] == wait[-1]):
                        if result.startswith("0"):
                            self.assertGreaterEqual(seconds, 0.99)
                            self.assertLess(seconds - trace.starved, 1.5)
        finally:
            for fd in opened:
                os.close(fd)

    @needs_native
    def test_interrupted_and_short_writes_still_deliver_the_stream(self):
        cases = {
            # injected call: the status stream as it then arrives after two lines
            "EINTR on the header": ("write:error=EINTR:when=1", stream(2)),
            "EINTR on a buffered line": ("write:error=EINTR:when=3", stream(2)),
            # An injected short write takes nothing; the program goes on after the count it got.
            "short straight write": ("write:retval=100:when=4", HEADER + LINE[:3] + LINE[103:] + LINE),
            "short buffered write": ("write:retval=1:when=6", HEADER + LINE[:368] + LINE[369:] + LINE),
        }
        for name, (inject, expected) in cases.items():
            with self.subTest(name):
                out, err, _, trace = run_traced(1.5, "-e", "trace=write", "-e", f"inject={inject}",
                                                at_least=len(expected))
                self.assertEqual(out, expected)
                self.assertEqual(err, b"")
                writes = trace.writes(1)
                self.assertTrue(any("INJECTED" in call[2] for call in writes), writes[:8])

    def test_an_interrupted_pause_still_lasts_its_second(self):
        out, _, _, trace = run_traced(2.5, "-e", "trace=clock_nanosleep,write",
                                      "-e", "inject=clock_nanosleep:error=EINTR:when=1")
        sleeps = [call for call in trace.calls if call[0] == "clock_nanosleep"]
        self.assertIn("EINTR", sleeps[0][2])
        self.assertTrue(sleeps[1][2].startswith("0"), sleeps[1])
        self.assertEqual(sleeps[1][1], sleeps[0][1], "the interrupted sleep is asked again for the same instant")
        self.assertGreaterEqual(sleeps[1][3], 0.99, "the resumed pause waits out the second")
        self.assertEqual(tokens(trace.calls)[:12],
                         ["write 37", "write 2"] + ONE_LINE + ["clock_nanosleep"] * 2 + ONE_LINE)
        # 2.5 s hold the first line and at most two pauses, since none ends early. When the
        # start under strace (and an emulator) on a loaded machine takes half a second, the
        # run can end before the third line or in the middle of its writes.
        lines = (len(out) - len(HEADER)) // len(LINE)
        self.assertIn(lines, (2, 3))
        self.assertEqual(out[:len(stream(lines))], stream(lines))
        self.assertTrue(LINE.startswith(out[len(stream(lines)):]), out[len(stream(lines)):])

    @needs_native
    def test_a_filter_that_answers_every_sleep_at_once_still_gets_a_line_a_second(self):
        # Every clock_nanosleep answered at once, with EINTR or with success: the sleep is
        # over only when the clock says so, and once the deadline has passed the answer ends
        # the pause instead of asking again.
        for answer in ("error=EINTR", "retval=0"):
            with self.subTest(answer):
                out, _, _, trace = run_traced(3.5, "-e", "trace=clock_nanosleep", "-e", f"inject=clock_nanosleep:{answer}",
                                              at_least=len(stream(3)))
                sleeps = [call for call in trace.calls if call[0] == "clock_nanosleep"]
                self.assertTrue(sleeps and all("INJECTED" in call[2] for call in sleeps), sleeps[:3])
                lines = (len(out) - len(HEADER)) // len(LINE)
                self.assertIn(lines, (3, 4), "a line about every second")
                self.assertEqual(out, stream(lines))


if __name__ == "__main__":
    unittest.main()
