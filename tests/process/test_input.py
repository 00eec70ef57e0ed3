"""Standard input: the click events that the bar writes are read and dropped, never acted on,
whatever kind of input the bar gives, however much it writes, and whoever else reads it."""

import concurrent.futures
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from pathlib import Path

from harness.cadence import LATEST, LineReader, assert_no_line_early, assert_no_pause_long, assert_on_time
from harness.inputs import CLICK, input_pair
from harness.program import BINARY, EMULATOR, end, kernel_refusal, needs_native, start, stream
from harness.schedstat import Moment, cpu_seconds, running_time
from harness.tracing import Trace, run_traced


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
                self.assertLess(longest, LATEST, "the bar's write waited too long")
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                self.assertGreaterEqual(len(lines.arrivals), 5)
                assert_no_line_early(self, lines.arrivals, first=0, what="a pause ended early")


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
                assert_on_time(self, lines.arrivals, what="a pause cut short or made long")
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
                assert_no_pause_long(self, lines.arrivals, "a status line held back")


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
                self.assertLess(longest, LATEST, "a message waited for room: the program left them untaken")
                self.assertGreaterEqual(len(lines.arrivals), 6)
                self.assertEqual(lines.out, stream(len(lines.arrivals)))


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
        assert_no_pause_long(self, lines.arrivals, "a status line held back")
        on_input = [call for call in trace.calls if call[1].startswith("0, ")]
        names = {call[0] for call in on_input}
        self.assertFalse(names & {"read", "readv", "pread64", "preadv", "preadv2", "recvfrom", "recvmsg",
                                  "ioctl", "fcntl"}, on_input)
        splices = [call for call in on_input if call[0] == "splice"]
        self.assertTrue(all(re.search(r", (SPLICE_F_NONBLOCK|2)$", call[1]) for call in splices),
                        "every splice is asked not to wait: %s" % splices)
        self.assertTrue(splices, "the clicks are drained")


if __name__ == "__main__":
    unittest.main()
