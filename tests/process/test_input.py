"""Standard input: the click events that the bar writes are read and dropped, never acted on."""

import concurrent.futures
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from stillclock import BINARY, EMULATOR, HEADER, LINE, RECV, Trace, cpu_seconds, end, needs_native, read_chunks, \
    run_traced, start, stream

CLICK = (b'{"name":"clock","instance":"edt","button":1,"modifiers":[],"x":1850,"y":12,'
         b'"relative_x":50,"relative_y":12,"output_x":1800,"output_y":0,"width":100,"height":24},\n')


def line_arrivals(fd, seconds):
    """Reads for the given time; returns the bytes and the arrival time of each status line."""
    data, arrivals = b"", []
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
    test writes its input: out and arrivals as line_arrivals gives them, once joined."""

    def __init__(self, process, seconds):
        super().__init__()
        self.process, self.seconds = process, seconds
        self.start()

    def run(self):
        self.out, self.arrivals = line_arrivals(self.process.stdout.fileno(), self.seconds)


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
        for kind in ("pipe", "stream socket"):
            with self.subTest(stdin=kind):
                reader, writer = input_pair(kind)
                process = start(stdin=reader)
                lines = LineReader(process, 5.5)
                longest = self.flood(writer)
                lines.join()
                end(process)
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
                self.assertIn("tv_sec=0,", calls[first_sleep][1], "the first sleep is what remained")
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
        self.assertIn("tv_sec=0, tv_nsec=9", waits[1][1], "the rest of the second")
        self.assertGreaterEqual(waits[1][3], 0.95)
        self.assertEqual({call[0] for call in waits[1:]}, {"clock_nanosleep"})
        self.assertEqual(out, stream(4))

    def test_without_splice_a_pipe_is_read_without_waiting_or_no_longer_watched(self):
        cases = {
            # refused calls: what drains the clicks that arrive later, or None for nothing
            "splice refused: preadv2 with RWF_NOWAIT": (["splice:error=ENOSYS"], "preadv2"),
            "RWF_NOWAIT refused too: plain sleeps": (
                ["splice:error=ENOSYS", "preadv2:error=EOPNOTSUPP"], None),
        }
        for name, (refused, drain) in cases.items():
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
                if drain:
                    reads = [call for call in calls if call[0] == drain]
                    self.assertTrue(all("RWF_NOWAIT" in call[1] for call in reads), reads)
                    self.assertEqual([call[2] for call in reads], [str(len(CLICK) * 3), str(len(CLICK))])
                    self.assertEqual(names.count("splice"), 1, "splice is not tried again")
                    self.assertNotIn("clock_nanosleep", names)
                else:
                    first_sleep = names.index("clock_nanosleep")
                    self.assertEqual(names[first_sleep - 1], "preadv2")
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


class StopTest(unittest.TestCase):
    def test_time_spent_stopped_counts_towards_the_pause(self):
        # The bars stop the status command while the bar is hidden. Here it runs 1 ms in
        # every 10: whatever waits in the pause, each line still comes a second after the last.
        for kind in ("pipe", "/dev/null"):
            with self.subTest(stdin=kind):
                reader, writer = os.pipe() if kind == "pipe" else (subprocess.DEVNULL, None)
                process = start(stdin=reader)
                cycling = threading.Event()

                def stop_and_continue():
                    while not cycling.is_set():
                        process.send_signal(signal.SIGSTOP)
                        time.sleep(0.009)
                        process.send_signal(signal.SIGCONT)
                        time.sleep(0.001)

                stopper = threading.Thread(target=stop_and_continue)
                stopper.start()
                try:
                    out, arrivals = line_arrivals(process.stdout.fileno(), 5.5)
                finally:
                    cycling.set()
                    stopper.join()
                end(process)
                process.stdout.close()
                if writer is not None:
                    os.close(reader)
                    os.close(writer)
                self.assertEqual(out, stream(len(arrivals)))
                self.assertGreaterEqual(len(arrivals), 4)
                self.assertLessEqual(max(gaps(arrivals)), 1.2, "stopped time did not count: %s" % gaps(arrivals))


if __name__ == "__main__":
    unittest.main()
