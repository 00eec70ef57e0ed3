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
import unittest
from pathlib import Path

from stillclock import BINARY, DYNAMIC, EMULATOR, HEADER, LINE, RECV, Trace, cpu_seconds, end, needs_native, read_chunks, \
    run_traced, start, stopped, stream

CLICK = (b'{"name":"clock","instance":"edt","button":1,"modifiers":[],"x":1850,"y":12,'
         b'"relative_x":50,"relative_y":12,"output_x":1800,"output_y":0,"width":100,"height":24},\n')


def line_arrivals(fd, seconds, arrivals=None):
    """Reads for the given time; returns the bytes and the arrival time of each status line,
    which go into arrivals as they come when that list is given."""
    data, arrivals = b"", [] if arrivals is None else arrivals
    for chunk in read_chunks(fd, seconds):
        data += chunk
        while len(HEADER) + len(LINE) * (len(arrivals) + 1) <= len(data):
            arrivals.append(time.monotonic())
    return data, arrivals


def gaps(arrivals):
    """The times between one status line and the next."""
    return [b - a for a, b in zip(arrivals, arrivals[1:])]


class LineReader(threading.Thread):
    """Reads a running program's status lines in the background for the given time, while the
    test writes its input: out and arrivals as line_arrivals gives them, out once joined,
    arrivals as they come."""

    def __init__(self, process, seconds):
        super().__init__()
        self.process, self.seconds, self.arrivals = process, seconds, []
        self.start()

    def run(self):
        self.out, _ = line_arrivals(self.process.stdout.fileno(), self.seconds, self.arrivals)


def input_pair(kind):
    """(read end, write end) of a standard input of this kind: a pipe or a socket type."""
    if kind == "pipe":
        return os.pipe()
    types = {"stream socket": socket.SOCK_STREAM, "seqpacket socket": socket.SOCK_SEQPACKET,
             "datagram socket": socket.SOCK_DGRAM}
    return tuple(side.detach() for side in socket.socketpair(socket.AF_UNIX, types[kind]))


class ClickFloodTest(unittest.TestCase):
    def flood(self, writer):
        """Pushes 1 MiB of click events into the descriptor writer (a pipe or a socket) in 32 KiB
        pieces, ten a second; returns the longest time a piece waited for room."""
        os.set_blocking(writer, False)
        events = (b"[\n" + CLICK * (1024 * 1024 // len(CLICK) + 1))[:1024 * 1024]
        longest = 0.0
        for offset in range(0, len(events), 32768):
            piece = events[offset:offset + 32768]
            while piece:
                waited_since = time.monotonic()
                if not select.select([], [writer], [], 5)[1]:
                    self.fail("the program stopped reading its standard input")
                longest = max(longest, time.monotonic() - waited_since)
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
                longest = self.flood(writer)
                lines.join()
                end(process, group=True)
                process.stdout.close()
                os.close(reader)
                os.close(writer)
                self.assertLess(longest, 1.2, "the bar's write waited too long")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 5)
                self.assertGreaterEqual(min(gaps(lines.arrivals)), 0.95,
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
                self.assertEqual(lines.out, stream(7))
                self.assertGreaterEqual(min(gaps(lines.arrivals)), 0.95, "a pause cut short: %s" % gaps(lines.arrivals))
                self.assertLess(max(gaps(lines.arrivals)), 1.2, "a pause made long: %s" % gaps(lines.arrivals))
                self.assertLessEqual(cpu[1] - cpu[0], 0.03, "CPU time in the 5 s after end of input")

    @needs_native
    def test_end_of_input_stops_the_watching_for_good(self):
        def traced(case):
            reader = input_that_ends(*case)
            try:
                return run_traced(3.5, stdin=reader)[3]
            finally:
                os.close(reader)

        with concurrent.futures.ThreadPoolExecutor(len(self.CASES)) as pool:
            traces = list(pool.map(traced, self.CASES))
        for (kind, ending), trace in zip(self.CASES, traces):
            with self.subTest(stdin=kind, ending=ending):
                calls = [call for call in trace.after_exec() if call[0] in (*READS, "ppoll", "clock_nanosleep")]
                names = [call[0] for call in calls]
                first_sleep = names.index("clock_nanosleep")
                self.assertTrue(set(READS) & set(names[:first_sleep]), "the clicks are read")
                name, _, result, _ = calls[first_sleep - 1]
                self.assertTrue("HUP" in result if name == "ppoll" else result == "0",
                                "the pause sleeps only once input has ended: %s" % calls[first_sleep - 1:])
                self.assertIn("TIMER_ABSTIME", calls[first_sleep][1])
                self.assertLess(calls[first_sleep][3], 0.9, "the first sleep ends the pause that watching began")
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
                self.assertLessEqual(max(gaps(lines.arrivals)), 1.2,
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
                refused = 0
                for _ in range(3000):
                    try:
                        sender.send(CLICK)
                    except BlockingIOError:
                        refused += 1
                    time.sleep(0.002)
                lines.join()
                end(process)
                process.stdout.close()
                sender.close()
                self.assertEqual(refused, 0, "messages the program left untaken")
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
                    out, _, _, trace = run_traced(3.5, "-e", f"inject={traced}:{fault}:when=1", stdin=reader)
                    os.close(reader)
                    os.close(writer)
                    calls = [call for call in trace.after_exec() if call[0] in (read, "ppoll", "clock_nanosleep")]
                    reads = [call for call in calls if call[0] == read]
                    self.assertIn("INJECTED" if fault.startswith("error") else "DELAYED", reads[0][2])
                    self.assertTrue(any(call[2].startswith(str(len(CLICK))) for call in reads[1:]),
                                    "later clicks are read: %s" % reads)
                    self.assertNotIn("clock_nanosleep", [call[0] for call in calls])
                    self.assertGreaterEqual(len(out), len(stream(3)))
                    self.assertEqual(out, stream((len(out) - len(HEADER)) // len(LINE)))

    def test_a_failed_ppoll_ends_the_watching_and_the_second_is_slept_out(self):
        reader, writer = os.pipe()
        out, _, _, trace = run_traced(3.5, "-e", "inject=ppoll:error=ENOMEM:when=1", stdin=reader)
        os.close(reader)
        os.close(writer)
        waits = [call for call in trace.after_exec() if call[0] in ("ppoll", "clock_nanosleep")]
        self.assertIn("ENOMEM", waits[0][2])
        self.assertEqual(waits[1][0], "clock_nanosleep")
        self.assertIn("TIMER_ABSTIME", waits[1][1], "the rest of the second")
        self.assertGreaterEqual(waits[1][3], 0.95)
        self.assertLess(waits[1][3], 1.05)
        self.assertEqual({call[0] for call in waits[1:]}, {"clock_nanosleep"})
        self.assertEqual(out, stream(4))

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
                out, _, _, trace = run_traced(3.5, *options, stdin=reader)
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
                    self.assertEqual(names[first_sleep - 2:first_sleep], ["preadv2", "rt_sigaction"])
                    self.assertIn("SIGCONT, {sa_handler=SIG_DFL", calls[first_sleep - 1][1],
                                  "the continue handler goes with the watching")
                    self.assertEqual(names[first_sleep:].count("clock_nanosleep"), 4, "one sleep per line")
                    self.assertFalse({"ppoll", "splice", "preadv2"} & set(names[first_sleep:]))


class HiddenProcTest(unittest.TestCase):
    """A named FIFO shared with a second reader, run as another user with /proc hidden: nothing
    that draining a pipe needs may depend on /proc or on who owns the pipe."""

    SECONDS = 21

    @unittest.skipUnless(os.geteuid() == 0, "needs root for a mount namespace and another user")
    def test_a_shared_fifo_without_proc_as_another_user_never_stalls_the_stream(self):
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
        self.assertLessEqual(max(gaps(lines.arrivals)), 1.2, "a status line held back: %s" % gaps(lines.arrivals))
        on_input = [call for call in trace.calls if call[1].startswith("0, ")]
        names = {call[0] for call in on_input}
        self.assertFalse(names & {"read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg",
                                  "ioctl", "fcntl"}, on_input)
        splices = [call for call in on_input if call[0] == "splice"]
        self.assertTrue(all(re.search(r", (SPLICE_F_NONBLOCK|2)$", call[1]) for call in splices),
                        "every splice is asked not to wait: %s" % splices)
        self.assertTrue(splices, "the clicks are drained")


def stop_test_input(kind):
    """(stdin, descriptors to close after the run) for one of StopTest's inputs."""
    if kind == "/dev/null":
        return subprocess.DEVNULL, []
    if kind == "hung-up pipe":
        # As `true | stillclock`: the writer has gone before the first pause.
        reader, writer = os.pipe()
        os.close(writer)
        return reader, [reader]
    reader, writer = input_pair(kind.replace("quiet ", ""))
    return reader, [reader, writer]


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
    """The bars stop the status command while the bar is hidden and continue it when it shows.
    A quiet pipe and a stream socket are watched, with ppoll; a hung-up pipe is watched only
    until the first pause finds the writer gone, and is then slept out like /dev/null."""

    INPUTS = ("quiet pipe", "hung-up pipe", "/dev/null", "quiet stream socket")

    def run_each_input(self, seconds, act):
        """Starts one process per input, reads each for the given time while act(processes,
        readers) runs, and returns (kind, out, arrivals, status) for each, where status is
        the exit status of a process that ended before the run did, else None."""
        runs = []
        for kind in self.INPUTS:
            stdin, opened = stop_test_input(kind)
            # Each in a session of its own. ctest runs every test in its own process group,
            # which is orphaned when make check runs without a shell's job control above it
            # (as CI runs it); then, when any member exits (another test ending) while one is
            # stopped, the kernel sends the whole group SIGHUP, which ends the program.
            process = start(stdin=stdin, preexec_fn=os.setsid)
            runs.append((kind, process, opened, LineReader(process, seconds)))
        try:
            act([process for _, process, _, _ in runs], [lines for _, _, _, lines in runs])
        finally:
            results = []
            for kind, process, opened, lines in runs:
                lines.join()
                status = process.poll()
                err = end(process)
                process.stdout.close()
                for fd in opened:
                    os.close(fd)
                results.append((kind, lines.out, lines.arrivals, None if status is None else (status, err)))
        return results

    def test_time_spent_stopped_counts_towards_the_pause(self):
        # Each process runs 1 ms in every 10: whatever waits in the pause, each line still
        # comes a second after the last.
        def stop_and_continue(processes, _):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for process in processes:
                    process.send_signal(signal.SIGSTOP)
                time.sleep(0.009)
                for process in processes:
                    process.send_signal(signal.SIGCONT)
                time.sleep(0.001)

        for kind, out, arrivals, ended in self.run_each_input(10.5, stop_and_continue):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertEqual(out, stream(len(arrivals)))
                self.assertGreaterEqual(len(arrivals), 9)
                self.assertLessEqual(max(gaps(arrivals)), 1.2, "stopped time did not count: %s" % gaps(arrivals))

    @unittest.skipIf(EMULATOR, "the emulator's own handling of a signal storm is not the program's")
    def test_a_long_stop_ends_the_pause_at_once_and_no_storm_of_continues_stretches_one(self):
        # Each process is stopped a third of a second into a pause, and all are continued 5 s
        # after the last stop: every deadline has long passed, and the next line is due the
        # moment the process runs again. Then 20,000 SIGCONT a second, each an interruption of
        # whatever the pause waits in.
        stops, times = [None] * len(self.INPUTS), {}

        def stop_then_storm(processes, readers):
            deadline = time.monotonic() + 10
            while None in stops and time.monotonic() < deadline:
                for i, (process, reader) in enumerate(zip(processes, readers)):
                    if stops[i] is None and reader.arrivals and time.monotonic() - reader.arrivals[-1] >= 0.3:
                        process.send_signal(signal.SIGSTOP)
                        stops[i] = time.monotonic()
                time.sleep(0.01)
            # Stopped for certain, as the kernel says, before the 5 s count.
            while time.monotonic() < deadline and not all(stopped(process.pid) for process in processes):
                time.sleep(0.01)
            times["all stopped"] = all(stopped(process.pid) for process in processes)
            time.sleep(5)
            # Taken before the first continue: the line it lets out may be read at once.
            times["continue"] = time.monotonic()
            for process in processes:
                process.send_signal(signal.SIGCONT)
            storm = subprocess.run([sys.executable, "-c", STORM, *(str(p.pid) for p in processes)],
                                   capture_output=True, text=True)
            times["storm"] = storm

        results = self.run_each_input(13, stop_then_storm)
        for stop, (kind, out, arrivals, ended) in zip(stops, results):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertEqual(out, stream(len(arrivals)))
                self.assertIsNotNone(stop, "never stopped")
                after = [t for t in arrivals if t > times["continue"]]
                self.assertGreaterEqual(len(after), 6)
                self.assertLessEqual(after[0] - times["continue"], 0.1, "the line after the continue came late")
                self.assertGreaterEqual(min(gaps(after)), 0.95, "a pause cut short: %s" % gaps(after))
                self.assertLessEqual(max(gaps(after)), 1.2, "a pause stretched: %s" % gaps(after))
        self.assertTrue(times["all stopped"], "a process did not stop")
        self.assertEqual(times["storm"].returncode, 0, times["storm"].stderr)
        self.assertGreaterEqual(int(times["storm"].stdout), STORM_RATE * STORM_SECONDS // 2, "the storm was no storm")


if __name__ == "__main__":
    unittest.main()
