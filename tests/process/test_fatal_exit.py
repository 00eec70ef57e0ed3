"""How a failed write ends the program: the diagnostic, the last flush, exit status 101."""

import fcntl
import os
import signal
import struct
import termios
import time
import unittest
from pathlib import Path

from harness.cadence import EARLIEST
from harness.program import DIAGNOSTIC, HEADER, end, filled_pipe, needs_native, start, stream
from harness.reading import read_for, read_until
from harness.tracing import run_traced


def writing_to_a_full_pipe(pid, reader, size):
    """Whether process pid waits in a write to the pipe whose read end is reader, size bytes
    already in it."""
    unread = struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]
    return unread == size and Path(f"/proc/{pid}/wchan").read_text().endswith("pipe_write")


class FatalExitTest(unittest.TestCase):
    def assert_diagnostic(self, err, message):
        match = DIAGNOSTIC.match(err)
        self.assertIsNotNone(match, err)
        self.assertEqual(match["message"], message)

    def test_a_reader_that_goes_away_gives_status_101_not_sigpipe(self):
        for inherited in (signal.SIG_DFL, signal.SIG_IGN):
            with self.subTest(sigpipe=inherited.name):
                process = start(preexec_fn=lambda: signal.signal(signal.SIGPIPE, inherited))
                self.assertEqual(read_until(process.stdout.fileno(), 411, 10), stream(1))
                process.stdout.close()
                _, err = process.communicate(timeout=5)
                self.assertEqual(process.returncode, 101)
                self.assert_diagnostic(err, b"failed printing to stdout: Broken pipe (os error 32)")

    def test_each_refusing_output_is_reported_with_its_system_text(self):
        full_reader, full_writer, _ = filled_pipe(nonblocking=True)
        cases = {
            "/dev/full": (open("/dev/full", "wb"), b"No space left on device (os error 28)"),
            "full non-blocking pipe": (full_writer, b"Resource temporarily unavailable (os error 11)"),
        }
        try:
            for name, (stdout, text) in cases.items():
                with self.subTest(name):
                    process = start(stdout=stdout)
                    _, err = process.communicate(timeout=10)
                    self.assertEqual(process.returncode, 101)
                    self.assert_diagnostic(err, b"failed printing to stdout: " + text)
        finally:
            cases["/dev/full"][0].close()
            os.close(full_reader)
            os.close(full_writer)

    def test_a_stalled_reader_is_waited_for_and_gets_whole_lines(self):
        reader, writer, filler = filled_pipe(nonblocking=False)
        process = start(stdout=writer)
        os.close(writer)
        time.sleep(2)
        self.assertIsNone(process.poll(), "a full blocking pipe is no failure")
        data = read_for(reader, 2.5)
        os.close(reader)
        err = end(process)
        self.assertEqual(err, b"")
        self.assertEqual(data[:filler], b"x" * filler)
        resumed = data[filler:]
        lines = (len(resumed) - len(HEADER)) // 372
        self.assertGreaterEqual(lines, 2)
        self.assertEqual(resumed, stream(lines))

    def test_a_reader_that_stalls_inside_a_line_still_gets_a_full_second_after_it(self):
        # A one-page pipe with room for the header and the first line only: the second line's
        # first write waits until the reader comes back, 2 s later. Its pause begins once the
        # line is out, so the third line is a second after the reader resumed, not at once.
        reader, writer = os.pipe()
        fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
        page = fcntl.fcntl(writer, fcntl.F_GETPIPE_SZ)
        filler = page - len(stream(1))
        os.write(writer, b"x" * filler)
        process = start(stdout=writer)
        os.close(writer)
        deadline = time.monotonic() + 10
        # Stalled for certain: the pipe is full, and the program waits in its write.
        while time.monotonic() < deadline and not writing_to_a_full_pipe(process.pid, reader, page):
            time.sleep(0.01)
        self.assertTrue(writing_to_a_full_pipe(process.pid, reader, page), "the program never filled the pipe")
        time.sleep(2)
        resumed = time.monotonic()
        data = read_until(reader, filler + len(stream(3)), 5)
        third = time.monotonic()
        os.close(reader)
        end(process)
        self.assertEqual(data, b"x" * filler + stream(3))
        self.assertGreaterEqual(third - resumed, EARLIEST, "the pause after the stalled line was cut short")

    @needs_native
    def test_zero_byte_writes_and_a_failed_pause_end_with_101(self):
        cases = {
            # injected fault: (message, what reaches standard output)
            "write:retval=0:when=1": (b"failed to write whole buffer", b""),
            # The buffered "[" and its LF stay in the buffer and go out with the last flush.
            "write:retval=0:when=2": (b"failed to write the buffered data", HEADER),
            "clock_nanosleep:error=EINVAL:when=2": (
                b"clock_nanosleep failed: expected error 4 (EINTR), found error 22", stream(2)),
        }
        for inject, (text, output) in cases.items():
            with self.subTest(inject):
                out, err, status, trace = run_traced(5, "-e", f"inject={inject}", expect_exit=True)
                self.assertEqual(status, 101)
                prefix = b"" if inject.startswith("clock") else b"failed printing to stdout: "
                self.assert_diagnostic(err, prefix + text)
                self.assertEqual(out, output)

    @needs_native
    def test_the_diagnostic_is_one_write_then_the_hint_then_exit_group_101(self):
        reader, writer = os.pipe()
        os.close(reader)
        _, err, status, trace = run_traced(5, "-e", "trace=write,exit_group", stdout=writer,
                                           expect_exit=True)
        os.close(writer)
        self.assertEqual(status, 101)
        match = DIAGNOSTIC.match(err)
        self.assertIsNotNone(match, err)
        hint = err[err.rindex(b"note: "):]
        calls = trace.calls
        self.assertEqual([call[0] for call in calls], ["write", "write", "write", "exit_group"])
        self.assertTrue(calls[0][1].startswith("1, ") and "EPIPE" in calls[0][2], calls[0])
        self.assertTrue(calls[1][1].startswith("2, ") and calls[1][1].endswith(f", {len(err) - len(hint)}"),
                        "the whole diagnostic in one write: %s" % calls[1][1])
        self.assertTrue(calls[2][1].startswith("2, ") and calls[2][1].endswith(f", {len(hint)}"))
        self.assertEqual(calls[3][1], "101")

    @needs_native
    def test_a_sigpipe_that_cannot_be_ignored_aborts_with_one_line(self):
        out, err, status, _ = run_traced(5, "-e", "inject=rt_sigaction:error=EINVAL:when=1",
                                         expect_exit=True)
        self.assertEqual(status, -signal.SIGABRT)
        self.assertEqual(out, b"")
        self.assertRegex(err, rb"\Afatal runtime error: [^\n]+\n\Z")


if __name__ == "__main__":
    unittest.main()
