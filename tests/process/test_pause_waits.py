"""What a watched pause waits in, and what the wait costs. With standard input a pipe or a
socket, a pause waits in an epoll set with a timer armed at its deadline; where either cannot
be had, at the start or at any later pause (no descriptor to spare, a system call filter that
refuses them or their use), it waits in poll on standard input alone. Either way the clicks
are drained, the lines come a second apart, and a quiet input costs no CPU."""

import os
import re
import socket
import subprocess
import threading
import time
import unittest

from harness.cadence import CLICKED_LATEST, PUNCTUAL, LineReader, assert_no_line_early, assert_no_pause_long, assert_on_time
from harness.inputs import CLICK, click_drained, drained, input_pair
from harness.program import DYNAMIC, EMULATOR, HEADER, LINE, end, limit_descriptors_to_three, needs_native, start, \
    stream
from harness.schedstat import cpu_nanoseconds, cpu_seconds
from harness.tracing import refuse_timerfd_create, refusing, run_traced

# The timer's arming is timerfd_settime64 on a 32-bit machine.
ARMING = "/^timerfd_settime(64)?$"
NO_TIMER = refusing("timerfd_create:error=ENOSYS")
# The emulator needs descriptors of its own to start, and so does a dynamic build's loader, to
# open the libraries.
LIMIT_APPLIES = not EMULATOR and not DYNAMIC


def fallbacks():
    """The ways into the poll wait, by name: (command prefix, launcher)."""
    ways = {
        "epoll_create1 refused": (refusing("epoll_create1:error=EMFILE"), None),
        "epoll_ctl refused": (refusing("epoll_ctl:error=EPERM"), None),
        "timerfd_create refused": (NO_TIMER, None),
        "the first arming refused": (refusing(f"{ARMING}:error=EINVAL"), None),
        "the first epoll wait refused": (refusing("epoll_pwait:error=ENOMEM:when=1"), None),
        "the third epoll wait on refused": (refusing("epoll_pwait:error=ENOMEM:when=3+"), None),
    }
    if LIMIT_APPLIES:
        ways["RLIMIT_NOFILE=3"] = ((), limit_descriptors_to_three)
    return ways


def start_in_session(stdin, prefix=(), launcher=None):
    def launch():
        os.setsid()
        if launcher:
            launcher()

    return start(stdin=stdin, prefix=prefix, preexec_fn=launch)


# What a pause may cost the program on a CPU, its line's writes included: tens of
# microseconds, where a wait that ended a millisecond early and spun out the rest in polls
# that return at once costs half a millisecond a pause on average.
CPU_PER_PAUSE = 0.0003


@needs_native
class PunctualityTest(unittest.TestCase):
    SECONDS = 8.5

    def test_no_line_comes_before_its_deadline_and_a_pause_does_not_spin(self):
        # Each way a pause can wait, side by side: a sleep where standard input is not
        # watched, the epoll set and its timer, and poll alone where timerfd_create is
        # refused (a real seccomp filter: strace would hide a spin and slow each call).
        ways = {"a sleep": (False, None), "epoll and its timer": (True, None),
                "poll alone": (True, refuse_timerfd_create)}
        runs = {}
        for name, (watched, launcher) in ways.items():
            reader, writer = os.pipe() if watched else (subprocess.DEVNULL, None)
            process = start(stdin=reader, preexec_fn=launcher)
            runs[name] = (process, reader, writer, LineReader(process, self.SECONDS))
        # The CPU the pauses take, from the second line on: start-up's is not a pause's.
        counted = {}
        for name, (process, _, _, lines) in runs.items():
            deadline = time.monotonic() + 10
            while len(lines.arrivals) < 2 and lines.is_alive() and time.monotonic() < deadline:
                time.sleep(0.01)
            counted[name] = (len(lines.arrivals), cpu_nanoseconds(process.pid))
        for name, (process, reader, writer, lines) in runs.items():
            with self.subTest(name):
                lines.join()
                used = (cpu_nanoseconds(process.pid) - counted[name][1]) / 1e9
                pauses = len(lines.arrivals) - counted[name][0]
                end(process)
                process.stdout.close()
                if writer is not None:
                    os.close(reader)
                    os.close(writer)
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(pauses, 5)
                # The first gap is left out: a reader starved at the start has no earlier
                # reading to count its wait from.
                assert_no_line_early(self, lines.arrivals, what="a line before its deadline", earliest=PUNCTUAL)
                self.assertLessEqual(used, CPU_PER_PAUSE * pauses, f"{used * 1e3:.2f} ms of CPU in {pauses} pauses")


class NoDescriptorToSpareTest(unittest.TestCase):
    """The bar writes a click every 0.05 s: a program that stopped watching leaves them all in
    the pipe, one that was only starved of a CPU takes them once it runs."""

    SECONDS = 6

    def test_without_the_epoll_set_or_the_timer_the_pauses_wait_in_poll_and_drain_every_click(self):
        # One case at a time: the bar's writes are timed, and eight emulated and traced runs at
        # once would starve the other tests of two cores.
        for name, (prefix, launcher) in fallbacks().items():
            with self.subTest(name):
                reader, writer = os.pipe()
                os.set_blocking(writer, False)
                process = start_in_session(reader, prefix, launcher)
                lines = LineReader(process, self.SECONDS + 0.5)
                deadline = time.monotonic() + self.SECONDS
                while time.monotonic() < deadline:
                    os.write(writer, CLICK)
                    time.sleep(0.05)
                all_taken = drained(writer, 10)
                later_click = click_drained(writer, 10)
                lines.join()
                running = process.poll() is None
                end(process)
                process.stdout.close()
                os.close(reader)
                os.close(writer)
                self.assertTrue(running, "the program ended")
                self.assertTrue(all_taken, "clicks left in the pipe: the watching ended")
                self.assertTrue(later_click, "a click after the run was not taken")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 4)
                # The first gap is left out: the first line comes while the run starts, and a
                # reader starved then has no earlier reading to count its wait from.
                assert_on_time(self, lines.arrivals, what="a pause cut short or stretched")

    @needs_native
    def test_the_fallback_waits_in_poll_with_the_time_left_in_milliseconds(self):
        reader, writer = os.pipe()
        out, _, _, trace = run_traced(3.5, "-e", "inject=timerfd_create:error=EMFILE", stdin=reader,
                                      at_least=len(stream(4)))
        os.close(reader)
        os.close(writer)
        calls = trace.after_exec()
        names = [call[0] for call in calls]
        lines = (len(out) - len(HEADER)) // len(LINE)
        self.assertGreaterEqual(lines, 4)
        self.assertEqual(out, stream(lines))
        self.assertFalse({"epoll_pwait", "ppoll", "clock_nanosleep"} & set(names), "neither epoll, ppoll nor a sleep")
        # Fallen back once, for good: no later pause asks for the timer or the set again.
        self.assertEqual((names.count("timerfd_create"), names.count("epoll_create1")), (1, 1), names)
        self.assertNotIn("timerfd_settime", names)
        waits = [call for call in calls if call[0] == "poll" and call[1].startswith("[{fd=0, events=POLLIN")]
        self.assertGreaterEqual(len(waits), 3)
        # One wait a pause, bar an interruption: a wait that ended at once would spin.
        self.assertLessEqual(len(waits), 2 * lines, waits)
        for call in waits:
            timeout = re.fullmatch(r"\[\{fd=0, events=POLLIN\|POLLRDHUP\}\], 1, (\d+)", call[1])
            self.assertTrue(timeout, call)
            self.assertTrue(0 < int(timeout[1]) <= 1000, call)

    @needs_native
    def test_a_refused_epoll_wait_goes_on_in_poll_and_only_a_refused_poll_ends_the_watching(self):
        # The first poll of the run is start-up's look at the standard descriptors.
        cases = {"epoll_pwait refused": (["epoll_pwait:error=ENOMEM:when=1"], "poll"),
                 "poll refused as well": (["epoll_pwait:error=ENOMEM:when=1", "poll:error=ENOMEM:when=2+"],
                                          "clock_nanosleep")}
        for name, (refused, then) in cases.items():
            with self.subTest(name):
                reader, writer = os.pipe()
                options = [option for call in refused for option in ("-e", f"inject={call}")]
                out, _, _, trace = run_traced(3.5, *options, stdin=reader, at_least=len(stream(4)))
                os.close(reader)
                os.close(writer)
                waits = [call for call in trace.after_exec()[1:] if call[0] in ("epoll_pwait", "poll", "clock_nanosleep")]
                self.assertIn("ENOMEM", waits[0][2])
                self.assertEqual(waits[0][0], "epoll_pwait")
                rest = waits[2:] if then == "clock_nanosleep" else waits[1:]
                self.assertGreaterEqual(len(rest), 3, waits)
                self.assertEqual({call[0] for call in rest}, {then}, waits)
                if then == "clock_nanosleep":
                    self.assertIn("ENOMEM", waits[1][2])
                    self.assertTrue(all("TIMER_ABSTIME" in call[1] for call in rest))
                self.assertGreaterEqual(len(out), len(stream(4)))
                self.assertEqual(out, stream((len(out) - len(HEADER)) // len(LINE)))


def socket_that_ends(kind, ending, after):
    """The read end of a socket of this kind that ends after the given seconds, by closing the
    write end or by shutting down its writing side with the socket kept open."""
    reader, writer = input_pair(kind)
    peer = socket.socket(fileno=writer)
    threading.Timer(after, peer.close if ending == "closed" else lambda: peer.shutdown(socket.SHUT_WR)).start()
    if ending != "closed":
        closing = threading.Timer(after + 10, peer.close)
        closing.daemon = True
        closing.start()
    return reader, None


class QuietInputCostTest(unittest.TestCase):
    """Waiting costs nothing: whatever the pause waits in, a program that watches a quiet input,
    or one that has ended, uses next to no CPU. A wait that ends at once (a timer left
    expired, a hang-up taken for input, a zero timeout) spins at a whole core."""

    def cases(self):
        """name -> (input, prefix, launcher), where input() gives (read end, write end or None)."""
        ended_in_poll = {f"{kind} {ending}, poll": (lambda kind=kind, ending=ending: socket_that_ends(kind, ending, 1.5),
                                                    NO_TIMER, None)
                         for kind in ("seqpacket socket", "stream socket") for ending in ("closed", "shut down")}
        cases = {
            "quiet pipe, epoll and timer": (lambda: input_pair("pipe"), (), None),
            "quiet stream socket, epoll and timer": (lambda: input_pair("stream socket"), (), None),
            "quiet pipe, poll": (lambda: input_pair("pipe"), NO_TIMER, None),
            "quiet pipe, the third arming on refused": (lambda: input_pair("pipe"),
                                                        refusing(f"{ARMING}:error=EINVAL:when=3+"), None),
            "quiet pipe, the third epoll wait on refused": (lambda: input_pair("pipe"),
                                                            refusing("epoll_pwait:error=ENOMEM:when=3+"), None),
            **ended_in_poll,
        }
        if LIMIT_APPLIES:
            cases["quiet pipe, RLIMIT_NOFILE=3"] = (lambda: input_pair("pipe"), (), limit_descriptors_to_three)
        return cases

    def test_a_quiet_or_ended_input_costs_no_cpu_whatever_the_pause_waits_in(self):
        # All at once; the CPU time from 1 s to 6 s after the start, and in all by then.
        runs = []
        for name, (make_input, prefix, launcher) in self.cases().items():
            reader, writer = make_input()
            process = start_in_session(reader, prefix, launcher)
            os.close(reader)
            cpu = []
            for at in (1, 6):
                threading.Timer(at, lambda process=process, cpu=cpu: cpu.append(cpu_seconds(process.pid))).start()
            runs.append((name, process, writer, cpu, LineReader(process, 6.5)))
        for name, process, writer, cpu, lines in runs:
            with self.subTest(name):
                lines.join()
                running = process.poll() is None
                end(process)
                process.stdout.close()
                if writer is not None:
                    os.close(writer)
                self.assertTrue(running, "the program ended")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 5)
                self.assertLessEqual(cpu[1] - cpu[0], 0.05, "CPU time from 1 s to 6 s after the start")
                self.assertLess(cpu[1], 0.3, "CPU time in the first 6 s")


class MidPauseClickTest(unittest.TestCase):
    def test_a_click_in_the_middle_of_a_pause_leaves_its_deadline_as_it_was(self):
        # One click 0.4 s into each of three pauses: the wait that the click ends goes on for
        # the 0.6 s that are left, not for a second of its own.
        runs = []
        for name, prefix in (("epoll and timer", ()), ("poll", NO_TIMER)):
            reader, writer = os.pipe()
            process = start_in_session(reader, prefix)
            os.close(reader)
            runs.append((name, process, writer, LineReader(process, 6.5)))

        def click_into_pauses(lines, writer):
            for line in (2, 3, 4):
                deadline = time.monotonic() + 10
                while len(lines.arrivals) < line and time.monotonic() < deadline:
                    time.sleep(0.005)
                time.sleep(0.4)
                os.write(writer, CLICK)

        clickers = [threading.Thread(target=click_into_pauses, args=(lines, writer)) for _, _, writer, lines in runs]
        for clicker in clickers:
            clicker.start()
        for clicker in clickers:
            clicker.join()
        for name, process, writer, lines in runs:
            with self.subTest(name):
                lines.join()
                all_taken = drained(writer, 10)
                end(process)
                process.stdout.close()
                os.close(writer)
                self.assertTrue(all_taken, "the clicks were not taken")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 5)
                clicked = lines.arrivals[1:5]
                assert_no_pause_long(self, clicked, "a click stretched its pause", latest=CLICKED_LATEST)
                assert_no_line_early(self, lines.arrivals, what="a click cut its pause short")


if __name__ == "__main__":
    unittest.main()
