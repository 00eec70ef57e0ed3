"""Standard input: the click events that the bar writes are read and dropped, never acted on."""

import os
import select
import socket
import threading
import time
import unittest

from stillclock import HEADER, LINE, end, needs_native, read_chunks, run_traced, start, stream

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
        for kind in ("pipe", "socket"):
            with self.subTest(stdin=kind):
                if kind == "pipe":
                    reader, writer = os.pipe()
                else:
                    reader, writer = (side.detach() for side in socket.socketpair())
                process = start(stdin=reader)
                result = {}
                reading = threading.Thread(
                    target=lambda: result.update(out=line_arrivals(process.stdout.fileno(), 5.5)))
                reading.start()
                longest = self.flood(writer)
                reading.join()
                end(process)
                process.stdout.close()
                os.close(reader)
                os.close(writer)
                out, arrivals = result["out"]
                self.assertLess(longest, 1.2, "the bar's write waited too long")
                self.assertEqual(out, stream(len(arrivals)))
                self.assertGreaterEqual(len(arrivals), 5)
                gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
                self.assertGreaterEqual(min(gaps), 0.95, "a pause ended early: %s" % gaps)


class EndOfInputTest(unittest.TestCase):
    def test_after_end_of_input_the_pause_is_a_plain_sleep(self):
        reader, writer = os.pipe()
        os.write(writer, b"[\n" + CLICK)
        threading.Timer(0.4, os.close, (writer,)).start()
        process = start(stdin=reader)
        os.close(reader)
        out, arrivals = line_arrivals(process.stdout.fileno(), 3.5)
        end(process)
        process.stdout.close()
        self.assertEqual(out, stream(4))
        gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
        self.assertGreaterEqual(min(gaps), 0.95, "the pause cut short by end of input: %s" % gaps)

    @needs_native
    def test_end_of_input_stops_the_watching_for_good(self):
        reader, writer = os.pipe()
        os.write(writer, b"[\n" + CLICK)
        threading.Timer(0.4, os.close, (writer,)).start()
        _, _, _, trace = run_traced(3.5, stdin=reader)
        os.close(reader)
        calls = [call for call in trace.after_exec() if call[0] in ("read", "ppoll", "clock_nanosleep")]
        names = [call[0] for call in calls]
        first_sleep = names.index("clock_nanosleep")
        self.assertIn("read", names[:first_sleep], "the clicks are read")
        name, _, result, _ = calls[first_sleep - 1]
        self.assertTrue("POLLHUP" in result if name == "ppoll" else result == "0",
                        "the pause sleeps only once input has ended: %s" % calls[first_sleep - 1:first_sleep])
        self.assertIn("tv_sec=0,", calls[first_sleep][1], "the first sleep is what remained of the second")
        self.assertEqual(set(names[first_sleep:]), {"clock_nanosleep"}, "input is not watched again")
        self.assertGreaterEqual(names.count("clock_nanosleep"), 3)

if __name__ == "__main__":
    unittest.main()
