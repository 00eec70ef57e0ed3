"""Termination signals keep the dispositions the program inherits: it installs no handler for
them, nor for any other signal; it only ignores SIGPIPE. (Stops that no SIGCONT ends, and
SIGCONT blocked, are test_stops' StopTest; that no handler is installed, test_syscalls'.)"""

import os
import signal
import unittest

from harness.program import HEADER, LINE, end, start, stream
from harness.reading import read_for, read_until


class SignalTest(unittest.TestCase):
    def test_sigterm_and_sigint_end_it_by_the_signal_and_silently(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                process = start()
                self.assertEqual(read_until(process.stdout.fileno(), 411, 10), stream(1))
                process.send_signal(sig)
                out = read_for(process.stdout.fileno(), 5)
                _, err = process.communicate(timeout=5)
                self.assertEqual(process.returncode, -sig)
                self.assertEqual(err, b"")
                self.assertEqual(len(out) % len(LINE), 0, "nothing but whole lines after the first")

    def test_an_inherited_ignored_sighup_stays_ignored(self):
        process = start(preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
        self.assertEqual(read_until(process.stdout.fileno(), 411, 10), stream(1))
        process.send_signal(signal.SIGHUP)
        out = read_for(process.stdout.fileno(), 1.5)
        self.assertIsNone(process.poll())
        self.assertEqual(end(process), b"")
        self.assertEqual(out, LINE * (len(out) // len(LINE)))
        self.assertGreaterEqual(len(out), len(LINE))

    def test_stop_and_continue_leave_the_stream_whole(self):
        # A session of its own, so that no orphaned process group's SIGHUP reaches it while it
        # is stopped (test_stops' StopTest says how).
        process = start(preexec_fn=os.setsid)
        out = read_until(process.stdout.fileno(), 411, 10)
        process.send_signal(signal.SIGSTOP)
        out += read_for(process.stdout.fileno(), 2)
        process.send_signal(signal.SIGCONT)
        out += read_for(process.stdout.fileno(), 2.2)
        end(process)
        lines = (len(out) - len(HEADER)) // len(LINE)
        self.assertGreaterEqual(lines, 3)
        self.assertEqual(out, stream(lines))


if __name__ == "__main__":
    unittest.main()
