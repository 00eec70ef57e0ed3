"""The bytes on standard output: the header, then the same status line once a second."""

import json
import os
import signal
import time
import unittest

from harness.cadence import assert_no_line_early
from harness.program import HEADER, LINE, end, start, stream
from harness.reading import read_for, read_until
from harness.schedstat import Moment, running_time


class StreamTest(unittest.TestCase):
    def run_for(self, seconds, *arguments, env=None):
        process = start(*arguments, env=env)
        out = read_for(process.stdout.fileno(), seconds)
        end(process)
        process.stdout.close()
        return out

    def first_lines(self, lines, *arguments, env=None):
        """The stream's first bytes up to the given number of lines, however late they come
        (within 10 s): a start slowed by a loaded machine must not pass for a changed stream."""
        process = start(*arguments, env=env)
        out = read_until(process.stdout.fileno(), len(stream(lines)), 10)
        end(process)
        process.stdout.close()
        return out

    def test_header_and_first_line_are_there_at_once_and_nothing_more_before_a_second(self):
        # The moments at the start and as each of three lines is read whole: a gap is short
        # only where the program wrote early, since a wait for a CPU is added back to it.
        process = start()
        fd = process.stdout.fileno()
        data, arrivals = b"", [Moment(process.pid)]
        for lines in (1, 2, 3):
            data += read_until(fd, len(stream(lines)) - len(data), 10)
            arrivals.append(Moment(process.pid))
        end(process)
        process.stdout.close()
        self.assertEqual(data, stream(3))
        self.assertLess(running_time(arrivals[0], arrivals[1]), 0.5, "the header and first line came late")
        assert_no_line_early(self, arrivals)

    def test_a_json_parser_reads_the_header_and_every_element(self):
        out = self.run_for(3.5)
        header_line, rest = out.split(b"\n", 1)
        self.assertEqual(json.loads(header_line), {"version": 1, "click_events": True})
        text = rest.decode("ascii")
        self.assertTrue(text.startswith("[\n"))
        decoder = json.JSONDecoder()
        position, elements = 1, []
        while True:
            while position < len(text) and text[position] in " \n":
                position += 1
            if position == len(text):
                break
            element, position = decoder.raw_decode(text, position)
            elements.append(element)
            self.assertEqual(text[position], ",", "each element is followed by its comma")
            position += 1
        self.assertGreaterEqual(len(elements), 3)
        block = {
            "full_text": "Thu 30 May 2019 02:09:15", "short_text": "02:09",
            "color": "#ccccccff", "background": "#111111ff", "border": "#222222ff",
            "border_top": 1, "border_bottom": 1, "border_left": 1, "border_right": 1,
            "min_width": 100, "align": "center", "name": "clock", "instance": "edt",
            "urgent": False, "separator": True, "separator_block_width": 5, "markup": "none"}
        for element in elements:
            self.assertEqual(element, [block])
            self.assertEqual(list(element[0]), list(block), "members in their order")

    def test_arguments_and_environment_change_nothing(self):
        cases = {
            "plain": ((), None),
            "arguments": (("--help", "-v", "%s", "config"), None),
            "locale and zone": ((), {**os.environ, "LANG": "de_DE.UTF-8", "LC_ALL": "fr_FR.UTF-8",
                                     "TZ": "Pacific/Kiritimati", "COLUMNS": "3"}),
            "no environment": ((), {}),
        }
        for name, (arguments, env) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.first_lines(2, *arguments, env=env), stream(2))

    def test_a_stopped_program_leaves_the_array_open(self):
        for stop_after in (0.3, 1.5):
            with self.subTest(stop_after=stop_after):
                process = start()
                time.sleep(stop_after)
                process.send_signal(signal.SIGTERM)
                out = read_for(process.stdout.fileno(), 5)
                end(process)
                process.stdout.close()
                self.assertTrue(out.startswith(HEADER))
                self.assertEqual(out[len(HEADER):], LINE * ((len(out) - len(HEADER)) // len(LINE)))
                self.assertTrue(out.endswith(b"}],\n"))


if __name__ == "__main__":
    unittest.main()
