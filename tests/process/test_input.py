"""Standard input: the click events that the bar writes are read and dropped, never acted on."""

import os
import select
import socket
import subprocess
import threading
import time
import unittest

from stillclock import HEADER, LINE, cpu_seconds, end, needs_native, read_chunks, run_traced, start, stream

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


READS = ("read", "preadv2", "recvfrom")


def input_that_ends(kind):
    """The read end of an input of this kind that carries one click and ends 0.4 s later."""
    reader, writer = input_pair(kind)
    os.write(writer, b"[\n" + CLICK)
    threading.Timer(0.4, os.close, (writer,)).start()
    return reader


class EndOfInputTest(unittest.TestCase):
    KINDS = ("pipe", "stream socket", "seqpacket socket")

    def test_after_end_of_input_the_pauses_are_plain_sleeps_that_cost_nothing(self):
        for kind in self.KINDS:
            with self.subTest(stdin=kind):
                reader = input_that_ends(kind)
                process = start(stdin=reader)
                os.close(reader)
                # The CPU time from just after the end of input to 5 s later: a pause that kept
                # watching an ended input would spin all that time.
                cpu = []
                samples = [threading.Timer(at, lambda: cpu.append(cpu_seconds(process.pid))) for at in (1, 6)]
                for sample in samples:
                    sample.start()
                out, arrivals = line_arrivals(process.stdout.fileno(), 6.5)
                end(process)
                process.stdout.close()
                self.assertEqual(out, stream(7))
                self.assertGreaterEqual(min(gaps(arrivals)), 0.95, "a pause cut short: %s" % gaps(arrivals))
                self.assertLess(max(gaps(arrivals)), 1.2, "a pause made long: %s" % gaps(arrivals))
                self.assertLessEqual(cpu[1] - cpu[0], 0.03, "CPU time in the 5 s after end of input")

    @needs_native
    def test_end_of_input_stops_the_watching_for_good(self):
        for kind in self.KINDS:
            with self.subTest(stdin=kind):
                reader = input_that_ends(kind)
                _, _, _, trace = run_traced(3.5, stdin=reader)
                os.close(reader)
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
    def test_another_reader_of_the_same_pipe_never_stalls_the_stream(self):
        # Each copy shares its pipe with a cat that takes most of the clicks first; a read
        # that waited for input would hold the status line back until the next click.
        copies = []
        for _ in range(4):
            reader, writer = os.pipe()
            thief = subprocess.Popen(["cat"], stdin=reader, stdout=subprocess.DEVNULL)
            process = start(stdin=reader)
            copies.append((reader, writer, thief, process, LineReader(process, 21.5)))
        deadline = time.monotonic() + 21
        while time.monotonic() < deadline:
            for _, writer, _, _, _ in copies:
                os.write(writer, CLICK)
            time.sleep(1)
        for reader, writer, thief, process, lines in copies:
            lines.join()
            end(process)
            process.stdout.close()
            os.close(writer)
            thief.wait(timeout=10)
            os.close(reader)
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
    def test_nothing_there_now_is_not_the_end_of_input(self):
        # An EAGAIN from the read (another reader was quicker) must leave the watching on.
        for kind, read in (("pipe", "preadv2"), ("stream socket", "recvfrom")):
            with self.subTest(stdin=kind):
                reader, writer = input_pair(kind)
                os.write(writer, CLICK)
                threading.Timer(1.5, os.write, (writer, CLICK)).start()
                _, _, _, trace = run_traced(2.5, "-e", f"inject={read}:error=EAGAIN:when=1", stdin=reader)
                os.close(reader)
                os.close(writer)
                calls = [call for call in trace.after_exec() if call[0] in (read, "ppoll", "clock_nanosleep")]
                reads = [call for call in calls if call[0] == read]
                self.assertIn("EAGAIN", reads[0][2])
                self.assertTrue(any(call[2].startswith(str(len(CLICK))) for call in reads[1:]),
                                "later clicks are read: %s" % reads)
                self.assertNotIn("clock_nanosleep", [call[0] for call in calls])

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

    def test_a_pipe_refusing_the_no_wait_flag_is_read_another_way_that_cannot_wait(self):
        cases = {
            "own non-blocking descriptor": (["inject=preadv2:error=EOPNOTSUPP"], "read", "3, "),
            "no /proc: reads bounded by FIONREAD": (
                ["inject=preadv2:error=EOPNOTSUPP", "inject=openat:error=ENOENT"], "read", "0, "),
        }
        for name, (injections, read, descriptor) in cases.items():
            with self.subTest(name):
                reader, writer = os.pipe()
                os.write(writer, CLICK * 3)
                threading.Timer(1.5, os.write, (writer, CLICK)).start()
                options = [option for injection in injections for option in ("-e", injection)]
                out, _, _, trace = run_traced(2.5, *options, stdin=reader)
                os.close(reader)
                os.close(writer)
                calls = trace.after_exec()
                reads = [call for call in calls if call[0] == read and call[1].startswith(descriptor)]
                self.assertEqual([call[2] for call in reads if not call[2].startswith("-1")],
                                 [str(len(CLICK) * 3), str(len(CLICK))], calls)
                self.assertEqual(out, stream(3))
                if descriptor == "0, ":
                    self.assertIn("ioctl", [call[0] for call in calls])


if __name__ == "__main__":
    unittest.main()
