"""Standard input: the click events that the bar writes are read and dropped, never acted on."""

import concurrent.futures
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
from pathlib import Path

from stillclock import BINARY, CLICK, DYNAMIC, EMULATOR, HEADER, LINE, RECV, Freezer, LineReader, Moment, Ptrace, \
    SignalStop, Trace, click_drained, cpu_seconds, end, gaps, input_pair, kernel_refusal, limit_descriptors_to_three, \
    needs_native, refuse_timerfd_create, run_traced, running_gaps, running_time, start, stream, unstarved_gaps


class ClickFloodTest(unittest.TestCase):
    def flood(self, writer, pid):
        """Pushes 1 MiB of click events into the descriptor writer (a pipe or a socket) in 32 KiB
        pieces, ten a second; returns the longest time a piece waited for room, less what the
        program (process pid and what runs below it) and the test waited for a CPU meanwhile."""
        os.set_blocking(writer, False)
        events = (b"[\n" + CLICK * (1024 * 1024 // len(CLICK) + 1))[:1024 * 1024]
        longest = 0.0
        for offset in range(0, len(events), 32768):
            piece = events[offset:offset + 32768]
            while piece:
                waited_since = Moment(pid)
                if not select.select([], [writer], [], 10)[1]:
                    self.fail("the program stopped reading its standard input")
                longest = max(longest, running_time(waited_since, Moment(pid)))
                piece = piece[os.write(writer, piece):]
            time.sleep(0.1)
        return longest

    def test_a_megabyte_of_clicks_never_blocks_the_bar_and_changes_nothing(self):
        # input, and the calls a system call filter refuses (as systemd's SystemCallFilter=
        # with SystemCallErrorNumber=EPERM can refuse splice alone); strace plays the filter
        cases = [("pipe", None), ("stream socket", None)]
        if not EMULATOR:
            cases.append(("pipe", "splice:error=EPERM"))
        for kind, refused in cases:
            with self.subTest(stdin=kind, refused=refused):
                reader, writer = input_pair(kind)
                filter_ = ["strace", "-qq", "-o", "/dev/null", "-e", f"inject={refused}", "--"] if refused else []
                process = start(stdin=reader, prefix=filter_, preexec_fn=os.setsid)
                lines = LineReader(process, 5.5)
                longest = self.flood(writer, process.pid)
                lines.join()
                end(process, group=True)
                process.stdout.close()
                os.close(reader)
                os.close(writer)
                self.assertLess(longest, 1.2, "the bar's write waited too long")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 5)
                self.assertGreaterEqual(min(unstarved_gaps(lines.arrivals)), 0.95,
                                        "a pause ended early: %s" % gaps(lines.arrivals))


READS = ("read", "preadv2", "recvfrom", "splice")


def input_that_ends(kind, ending):
    """The read end of an input of this kind that carries one click and ends 0.4 s later, by
    closing the write end or by shutting down its writing side with the socket kept open."""
    reader, writer = input_pair(kind)
    os.write(writer, b"[\n" + CLICK)
    if ending == "close":
        threading.Timer(0.4, os.close, (writer,)).start()
    else:
        peer = socket.socket(fileno=writer)
        threading.Timer(0.4, peer.shutdown, (socket.SHUT_WR,)).start()
        # Closed only once the run is over, long after the program has seen the end.
        closing = threading.Timer(12, peer.close)
        closing.daemon = True
        closing.start()
    return reader


class EndOfInputTest(unittest.TestCase):
    CASES = (("pipe", "close"), ("stream socket", "close"), ("seqpacket socket", "close"),
             ("stream socket", "shutdown"), ("seqpacket socket", "shutdown"))

    def test_after_end_of_input_the_pauses_are_plain_sleeps_that_cost_nothing(self):
        # All cases at once. The CPU time from just after the end of input to 5 s later: a
        # pause that kept watching an ended input would spin all that time.
        runs = []
        for case in self.CASES:
            reader = input_that_ends(*case)
            process = start(stdin=reader)
            os.close(reader)
            cpu = []
            for at in (1, 6):
                threading.Timer(at, lambda process=process, cpu=cpu: cpu.append(cpu_seconds(process.pid))).start()
            runs.append((case, process, cpu, LineReader(process, 6.5)))
        for (kind, ending), process, cpu, lines in runs:
            with self.subTest(stdin=kind, ending=ending):
                lines.join()
                end(process)
                process.stdout.close()
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 6)
                # The first gap is left out: the first line comes while five runs start, and a
                # reader starved then has no earlier reading to count its wait from.
                self.assertGreaterEqual(min(unstarved_gaps(lines.arrivals)[1:]), 0.95,
                                        "a pause cut short: %s" % gaps(lines.arrivals))
                self.assertLess(max(running_gaps(lines.arrivals)), 1.2, "a pause made long: %s" % gaps(lines.arrivals))
                self.assertLessEqual(cpu[1] - cpu[0], 0.03, "CPU time in the 5 s after end of input")

    @needs_native
    def test_end_of_input_stops_the_watching_for_good(self):
        def traced(case):
            reader = input_that_ends(*case)
            try:
                return run_traced(3.5, stdin=reader, at_least=len(stream(4)))[3]
            finally:
                os.close(reader)

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            traces = list(pool.map(traced, self.CASES))
        for (kind, ending), trace in zip(self.CASES, traces):
            with self.subTest(stdin=kind, ending=ending):
                calls = [call for call in trace.after_exec() if call[0] in (*READS, "epoll_pwait", "clock_nanosleep")]
                names = [call[0] for call in calls]
                first_sleep = names.index("clock_nanosleep")
                self.assertTrue(set(READS) & set(names[:first_sleep]), "the clicks are read")
                # The events that epoll_pwait gives back stand among its arguments.
                name, arguments, result, _ = calls[first_sleep - 1]
                self.assertTrue("HUP" in arguments if name == "epoll_pwait" else result == "0",
                                "the pause sleeps only once input has ended: %s" % calls[first_sleep - 1:])
                self.assertIn("TIMER_ABSTIME", calls[first_sleep][1])
                self.assertLess(calls[first_sleep][3] - trace.starved, 0.9,
                                "the first sleep ends the pause that watching began")
                self.assertEqual(set(names[first_sleep:]), {"clock_nanosleep"}, "input is not watched again")
                self.assertGreaterEqual(names.count("clock_nanosleep"), 3)


class SharedInputTest(unittest.TestCase):
    def test_another_reader_of_the_same_input_never_stalls_the_stream_nor_its_mode(self):
        # Each copy shares its input with a cat that takes most of the clicks first; a read
        # that waited for input would hold the status line back until the next click. The
        # input's file description is shared too, so the program must leave it blocking.
        copies = []
        for kind in ("pipe", "pipe", "stream socket", "stream socket"):
            reader, writer = input_pair(kind)
            thief = subprocess.Popen(["cat"], stdin=reader, stdout=subprocess.DEVNULL)
            process = start(stdin=reader)
            copies.append((kind, reader, writer, thief, process, LineReader(process, 21.5)))
        deadline = time.monotonic() + 21
        while time.monotonic() < deadline:
            for _, _, writer, _, _, _ in copies:
                os.write(writer, CLICK)
            time.sleep(1)
        for kind, reader, writer, thief, process, lines in copies:
            with self.subTest(stdin=kind):
                lines.join()
                still_blocking = os.get_blocking(reader)
                end(process)
                process.stdout.close()
                os.close(writer)
                thief.wait(timeout=10)
                os.close(reader)
                self.assertTrue(still_blocking, "the shared input was made non-blocking")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 20)
                self.assertLessEqual(max(running_gaps(lines.arrivals)), 1.2,
                                     "a status line held back: %s" % gaps(lines.arrivals))


class EmptyMessageTest(unittest.TestCase):
    def test_an_empty_message_is_no_end_and_the_flood_after_it_is_all_taken(self):
        for kind in ("datagram socket", "seqpacket socket"):
            with self.subTest(stdin=kind):
                reader, writer = input_pair(kind)
                process = start(stdin=reader)
                os.close(reader)
                lines = LineReader(process, 8.5)
                sender = socket.socket(fileno=writer)
                sender.send(b"")
                sender.setblocking(False)
                # A full queue is waited for, as the bar would: a program that took the empty
                # message for the end never makes room again, one starved of a CPU does late.
                longest = 0.0
                for _ in range(3000):
                    while True:
                        try:
                            sender.send(CLICK)
                            break
                        except BlockingIOError:
                            waited_since = Moment(process.pid)
                            if not select.select([], [sender], [], 10)[1]:
                                self.fail("the program stopped taking messages")
                            longest = max(longest, running_time(waited_since, Moment(process.pid)))
                    time.sleep(0.002)
                lines.join()
                end(process)
                process.stdout.close()
                sender.close()
                self.assertLess(longest, 1.2, "a message waited for room: the program left them untaken")
                self.assertGreaterEqual(len(lines.arrivals), 6)
                self.assertEqual(lines.out, stream(len(lines.arrivals)))


@needs_native
class ReadFaultTest(unittest.TestCase):
    def test_a_read_that_finds_nothing_or_returns_late_leaves_the_watching_on(self):
        # EAGAIN: another reader was quicker. A late return: the read came back after the
        # pause's deadline had passed, and the next line is due at once.
        for kind, read, traced in (("pipe", "splice", "splice"), ("stream socket", "recvfrom", RECV)):
            for fault in ("error=EAGAIN", "delay_exit=1500000"):
                with self.subTest(stdin=kind, fault=fault):
                    reader, writer = input_pair(kind)
                    os.write(writer, CLICK)
                    threading.Timer(2, os.write, (writer, CLICK)).start()
                    out, _, _, trace = run_traced(3.5, "-e", f"inject={traced}:{fault}:when=1", stdin=reader,
                                                  at_least=len(stream(3)))
                    os.close(reader)
                    os.close(writer)
                    calls = [call for call in trace.after_exec() if call[0] in (read, "epoll_pwait", "clock_nanosleep")]
                    reads = [call for call in calls if call[0] == read]
                    self.assertIn("INJECTED" if fault.startswith("error") else "DELAYED", reads[0][2])
                    self.assertTrue(any(call[2].startswith(str(len(CLICK))) for call in reads[1:]),
                                    "later clicks are read: %s" % reads)
                    self.assertNotIn("clock_nanosleep", [call[0] for call in calls])
                    self.assertGreaterEqual(len(out), len(stream(3)))
                    self.assertEqual(out, stream((len(out) - len(HEADER)) // len(LINE)))

    def test_without_splice_a_pipe_is_read_without_waiting_or_no_longer_watched(self):
        # injected faults: what drains the clicks that arrive later (None for nothing), and
        # how many splices are tried
        refusals = {f"splice refused with {error}: preadv2 with RWF_NOWAIT": (
            [f"splice:error={error}"], "preadv2", 1) for error in ("ENOSYS", "EINVAL", "EPERM", "EOPNOTSUPP")}
        cases = {
            **refusals,
            # A chroot or a sandbox without it: nothing to splice into. (Every openat fails:
            # a dynamic build's loader would find no library.)
            **({} if DYNAMIC else {
                "no /dev/null: preadv2 with RWF_NOWAIT, no splice": (["openat:error=ENOENT"], "preadv2", 0)}),
            "RWF_NOWAIT refused too: plain sleeps": (
                ["splice:error=ENOSYS", "preadv2:error=EOPNOTSUPP"], None, 1),
        }
        for name, (refused, drain, splices) in cases.items():
            with self.subTest(name):
                reader, writer = os.pipe()
                os.write(writer, CLICK * 3)
                threading.Timer(1.5, os.write, (writer, CLICK)).start()
                options = [option for call in refused for option in ("-e", f"inject={call}")]
                out, _, _, trace = run_traced(3.5, *options, stdin=reader, at_least=len(stream(4)))
                os.close(reader)
                os.close(writer)
                calls = trace.after_exec()
                names = [call[0] for call in calls]
                self.assertEqual(out, stream(4), "the cadence is kept")
                self.assertFalse({"read", "ioctl"} & set(names), "no read that can wait")
                self.assertEqual(names.count("splice"), splices, "splice is not tried again")
                if drain:
                    reads = [call for call in calls if call[0] == drain]
                    self.assertTrue(all("RWF_NOWAIT" in call[1] for call in reads), reads)
                    self.assertEqual([call[2] for call in reads], [str(len(CLICK) * 3), str(len(CLICK))])
                    self.assertNotIn("clock_nanosleep", names)
                else:
                    first_sleep = names.index("clock_nanosleep")
                    self.assertEqual(names[first_sleep - 1], "preadv2")
                    self.assertEqual(names[first_sleep:].count("clock_nanosleep"), 4, "one sleep per line")
                    self.assertFalse({"epoll_pwait", "splice", "preadv2"} & set(names[first_sleep:]))


class HiddenProcTest(unittest.TestCase):
    """A named FIFO shared with a second reader, run as another user with /proc hidden: nothing
    that draining a pipe needs may depend on /proc or on who owns the pipe."""

    SECONDS = 21

    def test_a_shared_fifo_without_proc_as_another_user_never_stalls_the_stream(self):
        if os.geteuid() != 0:
            self.skipTest("running as another user needs root")
        refused = kernel_refusal("unshare", "--mount", "sh", "-c", "mount -t tmpfs none /proc")
        if refused:
            self.skipTest("the kernel refuses a mount namespace with its own /proc here: " + refused)
        with tempfile.TemporaryDirectory() as directory:
            os.chmod(directory, 0o777)
            # Another user must be able to run the binary wherever the build tree is.
            binary = shutil.copy(BINARY, directory)
            log = os.path.join(directory, "calls")
            fifo = os.path.join(directory, "fifo")
            os.mkfifo(fifo)
            reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            writer = os.open(fifo, os.O_WRONLY)
            os.set_blocking(reader, True)
            thief = subprocess.Popen(["cat", fifo], stdout=subprocess.DEVNULL)
            as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if EMULATOR:
                run = [*as_nobody, EMULATOR[0], "-strace", "-D", log, *EMULATOR[1:], binary]
            else:
                run = ["strace", "-qq", "-u", "nobody", "-o", log, binary]
            process = subprocess.Popen(
                ["unshare", "--mount", "sh", "-c", 'mount -t tmpfs none /proc && exec "$@"', "sh", *run],
                stdin=reader, stdout=subprocess.PIPE, start_new_session=True)
            lines = LineReader(process, self.SECONDS + 0.5)
            deadline = time.monotonic() + self.SECONDS
            while time.monotonic() < deadline:
                os.write(writer, CLICK * 20)
                time.sleep(1.5)
            lines.join()
            end(process, group=True)
            process.stdout.close()
            os.close(writer)
            thief.wait(timeout=10)
            os.close(reader)
            trace = Trace(Path(log).read_text(), emulated=bool(EMULATOR))
        self.assertEqual(lines.out, stream(len(lines.arrivals)))
        self.assertGreaterEqual(len(lines.arrivals), self.SECONDS - 1)
        self.assertLessEqual(max(running_gaps(lines.arrivals)), 1.2, "a status line held back: %s" % gaps(lines.arrivals))
        on_input = [call for call in trace.calls if call[1].startswith("0, ")]
        names = {call[0] for call in on_input}
        self.assertFalse(names & {"read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg",
                                  "ioctl", "fcntl"}, on_input)
        splices = [call for call in on_input if call[0] == "splice"]
        self.assertTrue(all(re.search(r", (SPLICE_F_NONBLOCK|2)$", call[1]) for call in splices),
                        "every splice is asked not to wait: %s" % splices)
        self.assertTrue(splices, "the clicks are drained")


class BrokenDevNullTest(unittest.TestCase):
    def test_a_fifo_bound_over_dev_null_holds_nothing_back(self):
        refused = kernel_refusal("unshare", "--mount", "sh", "-c", "mount --bind /dev/null /dev/null")
        if refused:
            self.skipTest("the kernel refuses a mount namespace with a bind mount here: " + refused)
        # A broken container's /dev/null: a FIFO that nobody reads. Opening it to splice into
        # must not wait for a reader; the pipe is then read without waiting instead.
        with tempfile.TemporaryDirectory() as directory:
            fifo = os.path.join(directory, "null")
            os.mkfifo(fifo)
            reader, writer = os.pipe()
            os.write(writer, b"[\n" + CLICK)
            process = start(stdin=reader, preexec_fn=os.setsid,
                            prefix=["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /dev/null && exec "$@"', fifo])
            started = Moment(process.pid)
            lines = LineReader(process, 3.5)
            lines.join()
            later_click = click_drained(writer)
            end(process, group=True)
            process.stdout.close()
            os.close(reader)
            os.close(writer)
        self.assertGreaterEqual(len(lines.arrivals), 3, "the stream was held back")
        self.assertLess(running_time(started, lines.arrivals[0]), 1.0, "the first line was held back")
        self.assertEqual(lines.out, stream(len(lines.arrivals)))
        # qemu-user 7.2 knows no preadv2, so an emulated program that cannot splice stops
        # watching: the stream goes on, the clicks stay.
        if not EMULATOR:
            self.assertTrue(later_click, "the clicks are not drained")


def block_sigcont():
    """A launcher that reads SIGCONT through a signalfd and execs without restoring its mask."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCONT})


def stop_test_input(kind):
    """(stdin, the writer of a watched input or None, descriptors to close after the run, and what
    the launcher does before the exec) for one of StopTest's inputs."""
    if kind == "/dev/null":
        return subprocess.DEVNULL, None, [], None
    if kind == "hung-up pipe":
        # As `true | stillclock`: the writer has gone before the first pause.
        reader, writer = os.pipe()
        os.close(writer)
        return reader, None, [reader], None
    kind, _, how = kind.partition(", ")
    launcher = {"SIGCONT blocked": block_sigcont, "RLIMIT_NOFILE=3": limit_descriptors_to_three,
                "timerfd_create refused": refuse_timerfd_create}.get(how)
    reader, writer = input_pair(kind.replace("quiet ", ""))
    return reader, writer, [reader, writer], launcher


# The continues that StopTest's storm sends each process, per second, for STORM_SECONDS.
STORM_RATE, STORM_SECONDS = 20000, 5
STORM = """
import os, signal, sys, time
pids, sent = [int(pid) for pid in sys.argv[1:]], 0
start = time.monotonic()
while (elapsed := time.monotonic() - start) < %d:
    for _ in range(int(elapsed * %d) - sent):
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
        sent += 1
    time.sleep(0.001)
print(sent)
""" % (STORM_SECONDS, STORM_RATE)


class StopTest(unittest.TestCase):
    """The bars stop the status command while the bar is hidden and continue it when it shows;
    a debugger, strace -p or a container's pause stop it too. A quiet pipe and a stream socket
    are watched, with epoll; a hung-up pipe is watched only until the first pause finds the
    writer gone, and is then slept out like /dev/null. No handler of SIGCONT is needed for the
    time spent stopped to count, so a SIGCONT blocked in the inherited mask changes nothing.
    Where the epoll set or its timer cannot be had, a quiet pipe is watched with poll, which
    must count the time stopped just the same: with the timer refused (a seccomp filter, not
    strace, so that no tracer stands between the program and its stops), and on a static
    native binary with no descriptor to spare."""

    INPUTS = ("quiet pipe", "quiet pipe, SIGCONT blocked", "hung-up pipe", "/dev/null", "quiet stream socket",
              "quiet pipe, timerfd_create refused",
              *(() if EMULATOR or DYNAMIC else ("quiet pipe, RLIMIT_NOFILE=3",)))

    def run_each_input(self, seconds, act, inputs=INPUTS):
        """Starts one process per input, reads each for the given time while act(runs) runs,
        where each run has kind, process, writer (of a watched input, else None) and lines (its
        LineReader); returns (kind, out, arrivals, status) for each, where status is the exit
        status of a process that ended before the run did, else None."""
        runs = []
        for kind in inputs:
            stdin, writer, opened, launcher = stop_test_input(kind)

            # Each in a session of its own. ctest runs every test in its own process group,
            # which is orphaned when make check runs without a shell's job control above it
            # (as CI runs it); then, when any member exits (another test ending) while one is
            # stopped, the kernel sends the whole group SIGHUP, which ends the program.
            def launch(launcher=launcher):
                os.setsid()
                if launcher:
                    launcher()

            process = start(stdin=stdin, preexec_fn=launch)
            runs.append(types.SimpleNamespace(kind=kind, process=process, writer=writer, opened=opened,
                                              lines=LineReader(process, seconds)))
        try:
            act(runs)
        finally:
            results = []
            for run in runs:
                run.lines.join()
                status = run.process.poll()
                err = end(run.process)
                run.process.stdout.close()
                for fd in run.opened:
                    os.close(fd)
                results.append((run.kind, run.lines.out, run.lines.arrivals,
                                None if status is None else (status, err)))
        return results

    def test_time_spent_stopped_counts_towards_the_pause_and_the_clicks_are_still_taken(self):
        # Each process runs 1 ms in every 10: whatever waits in the pause, each line still
        # comes a second after the last. After that, a watched input is still drained.
        drained = {}

        def stop_and_continue(runs):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for run in runs:
                    run.process.send_signal(signal.SIGSTOP)
                time.sleep(0.009)
                for run in runs:
                    run.process.send_signal(signal.SIGCONT)
                time.sleep(0.001)
            for run in runs:
                if run.writer is not None:
                    drained[run.kind] = click_drained(run.writer)

        for kind, out, arrivals, ended in self.run_each_input(11.5, stop_and_continue):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertEqual(out, stream(len(arrivals)))
                self.assertGreaterEqual(len(arrivals), 9)
                self.assertLessEqual(max(running_gaps(arrivals)), 1.2, "stopped time did not count: %s" % gaps(arrivals))
                # A wait that a stop interrupts goes on to the deadline: no pause ends early. The
                # first gap is left out: the first line comes while all five start at once, and
                # a reader starved then has no earlier reading to count its wait from, so that
                # gap shows short by as much.
                self.assertGreaterEqual(min(unstarved_gaps(arrivals)[1:]), 0.95,
                                        "a pause ended early: %s" % gaps(arrivals))
                if kind in drained:
                    self.assertTrue(drained[kind], "a click written after the stops was not taken within 1.5 s")

    def stop_each_into_a_pause(self, runs, stopper, seconds):
        """Stops each process with stopper a third of a second into a pause and holds all until
        seconds after the last stop; returns the Moment, per process, taken right before the
        first of them is let go (the line that lets out may be read at once), and whether each
        was stopped, as the kernel says."""
        stops = [None] * len(runs)
        deadline = time.monotonic() + 10
        while None in stops and time.monotonic() < deadline:
            for i, run in enumerate(runs):
                if stops[i] is None and run.lines.arrivals and time.monotonic() - run.lines.arrivals[-1] >= 0.3:
                    stops[i] = stopper(run)
            time.sleep(0.01)
        time.sleep(seconds)
        resumed = [Moment(run.process.pid) for run in runs]
        return resumed, stops

    def assert_the_next_line_comes_at_once(self, results, resumed, stops, held):
        for stop, moment, (kind, out, arrivals, ended) in zip(stops, resumed, results):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertTrue(stop, "never %s" % held)
                self.assertEqual(out, stream(len(arrivals)))
                after = [t for t in arrivals if t > moment]
                self.assertGreaterEqual(len(after), 3)
                self.assertLessEqual(running_time(moment, after[0]), 0.05, "the line after the %s came late" % held)
                # The gap from the resumption to the first line after it is no pause.
                self.assertGreaterEqual(min(unstarved_gaps([moment, *after])[1:]), 0.95,
                                        "a pause cut short: %s" % gaps(after))
                self.assertLessEqual(max(running_gaps(after)), 1.2, "a pause stretched: %s" % gaps(after))

    def test_a_stop_held_past_the_deadline_gives_the_line_at_once_however_it_was_made(self):
        # SIGSTOP and SIGCONT, as the bars send them; a ptrace stop and the cgroup freezer,
        # which end with no signal at all: the time they hold a process must count all the
        # same. Each holds the processes 2 s from a third of a second into a pause, so every
        # deadline passes while they are held.
        stoppers = {"SIGSTOP": (SignalStop, SignalStop.unavailable()),
                    "ptrace stop": (Ptrace, Ptrace.unavailable()),
                    "freeze": (Freezer, Freezer.unavailable())}
        for held, (kind, unavailable) in stoppers.items():
            with self.subTest(held):
                if unavailable:
                    self.skipTest(unavailable)
                holds, times = [], {}

                def stop(run):
                    hold = kind(run.process)
                    holds.append(hold)
                    return hold.stop()

                def hold_then_let_go(runs):
                    times["resumed"], times["stops"] = self.stop_each_into_a_pause(runs, stop, 2)
                    for hold in holds:
                        hold.resume()

                try:
                    results = self.run_each_input(6.5, hold_then_let_go)
                finally:
                    for hold in holds:
                        hold.close()
                self.assert_the_next_line_comes_at_once(results, times["resumed"], times["stops"], held)

    @unittest.skipIf(EMULATOR, "the emulator's own handling of a signal storm is not the program's")
    def test_a_long_stop_ends_the_pause_at_once_and_no_storm_of_continues_stretches_one(self):
        # Each process is stopped a third of a second into a pause, and all are continued 5 s
        # after the last stop: every deadline has long passed, and the next line is due the
        # moment the process runs again. Then 20,000 SIGCONT a second, each an interruption of
        # whatever the pause waits in.
        times = {}

        def stop(run):
            return SignalStop(run.process).stop()

        def stop_then_storm(runs):
            times["resumed"], times["stops"] = self.stop_each_into_a_pause(runs, stop, 5)
            for run in runs:
                run.process.send_signal(signal.SIGCONT)
            times["storm"] = subprocess.run([sys.executable, "-c", STORM, *(str(run.process.pid) for run in runs)],
                                            capture_output=True, text=True)

        results = self.run_each_input(13, stop_then_storm)
        self.assert_the_next_line_comes_at_once(results, times["resumed"], times["stops"], "continue")
        for kind, _, arrivals, _ in results:
            with self.subTest(stdin=kind):
                self.assertGreaterEqual(len([t for t in arrivals if t > times["resumed"][0]]), 6)
        self.assertEqual(times["storm"].returncode, 0, times["storm"].stderr)
        self.assertGreaterEqual(int(times["storm"].stdout), STORM_RATE * STORM_SECONDS // 2, "the storm was no storm")


if __name__ == "__main__":
    unittest.main()
