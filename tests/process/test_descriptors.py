"""Standard descriptors the program finds closed or unfit at start."""

import os
import signal
import tempfile
import time
import unittest

from harness.cadence import EARLIEST
from harness.program import EMULATOR, HEADER, LINE, end, needs_native, start, stream
from harness.reading import read_until
from harness.tracing import offered, run_traced

# The emulator opens files of its own, which would take the closed numbers first.
native_only = unittest.skipIf(EMULATOR, "the emulator takes closed descriptors for its own files")


class ClosedDescriptorTest(unittest.TestCase):
    @needs_native
    def test_a_closed_standard_descriptor_becomes_dev_null_before_the_first_write(self):
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                out, err, _, trace = run_traced(1.5, wrapper=f'exec "$0" {fd}>&-', at_least=0 if fd == 1 else len(stream(2)))
                calls = trace.after_exec()
                names = [call[0] for call in calls]
                poll = calls[names.index("poll")]
                self.assertIn(f"{{fd={fd}, revents=POLLNVAL}}", poll[2])
                opened = calls[names.index("openat")]
                self.assertEqual(opened[1], 'AT_FDCWD, "/dev/null", O_RDWR')
                self.assertEqual(opened[2], str(fd))
                self.assertLess(names.index("openat"), names.index("write"))
                self.assertNotIn("openat", names[names.index("openat") + 1:])
                self.assertEqual(out, b"" if fd == 1 else stream(2))
                self.assertEqual(err, b"")
                self.assertTrue(trace.all_writes_taken_whole(1), "every write is taken")

    @needs_native
    def test_when_poll_cannot_be_used_each_descriptor_is_asked_with_fcntl(self):
        # Too many descriptors allowed (EINVAL), or no memory for the poll (EAGAIN, ENOMEM).
        for error in ("EINVAL", "EAGAIN", "ENOMEM"):
            with self.subTest(error=error):
                out, _, status, trace = run_traced(1.5, "-e", f"inject=poll:error={error}", wrapper='exec "$0" 1>&-')
                calls = trace.after_exec()
                asked = [(call[1], call[2]) for call in calls if call[0] == "fcntl"]
                self.assertEqual([arguments for arguments, _ in asked], ["0, F_GETFD", "1, F_GETFD", "2, F_GETFD"])
                self.assertIn("EBADF", asked[1][1])
                opened = [call for call in calls if call[0] == "openat"]
                self.assertEqual([(call[1], call[2]) for call in opened], [('AT_FDCWD, "/dev/null", O_RDWR', "1")])
                self.assertEqual(status, -signal.SIGTERM, "it ran on until it was ended")
                self.assertEqual(out, b"")
                self.assertTrue(trace.all_writes_taken_whole(1))

    @needs_native
    def test_with_fcntl_refused_a_descriptor_that_poll_calls_invalid_becomes_dev_null(self):
        # A filter that refuses fcntl leaves no way to tell a closed descriptor from an O_PATH
        # one: kept as it was, a closed standard output would be taken by the epoll set that
        # watches the pipe on standard input, and the header would go into that. Standard
        # output is closed before strace starts (a shell's redirection would call fcntl).
        reader, writer = os.pipe()
        out, err, status, trace = run_traced(2.5, "-e", "inject=/^fcntl(64)?$:error=EPERM", stdin=reader,
                                             preexec_fn=lambda: os.close(1))
        os.close(reader)
        os.close(writer)
        calls = trace.after_exec()
        self.assertTrue(any(call[0] == "fcntl" and "EPERM" in call[2] for call in calls), "fcntl was refused")
        opened = [(call[1], call[2]) for call in calls if call[0] == "openat"]
        self.assertEqual(opened[0], ('AT_FDCWD, "/dev/null", O_RDWR', "1"))
        self.assertEqual(status, -signal.SIGTERM, "it ran on until it was ended")
        self.assertEqual((out, err), (b"", b""))
        self.assertGreaterEqual(len(trace.writes(1)), 6, "the header and a line went to /dev/null")
        self.assertTrue(trace.all_writes_taken_whole(1), "every write is taken")

    @needs_native
    def test_an_unexpected_poll_failure_aborts_before_anything_is_written(self):
        out, err, status, trace = run_traced(5, "-e", "inject=poll:error=EFAULT", expect_exit=True)
        self.assertEqual(status, -signal.SIGABRT)
        self.assertEqual((out, err), (b"", b""))
        self.assertEqual(trace.writes(1) + trace.writes(2), [])

    @native_only
    def test_with_standard_error_closed_a_lost_reader_still_gives_101(self):
        process = start(prefix=["sh", "-c", 'exec "$@" 2>&-', "sh"])
        self.assertEqual(read_until(process.stdout.fileno(), 411, 10), stream(1))
        process.stdout.close()
        _, err = process.communicate(timeout=5)
        self.assertEqual(process.returncode, 101)
        self.assertEqual(err, b"", "the diagnostic went to /dev/null")


class PathDescriptorTest(unittest.TestCase):
    def test_a_descriptor_opened_with_o_path_is_open_and_kept(self):
        # poll calls an O_PATH descriptor invalid, as it does a closed one; it is open all the
        # same and stays: as standard input or error the stream is exact, and as standard
        # output every write is refused with EBADF, which counts as written, so the program
        # runs on silently.
        for fd in (0, 1, 2):
            with self.subTest(fd=fd):
                def as_path(fd=fd):
                    path = os.open("/", os.O_PATH)
                    os.dup2(path, fd)
                    os.close(path)

                process = start(preexec_fn=as_path)
                if fd == 1:
                    deadline = time.monotonic() + 2.5
                    while time.monotonic() < deadline and process.poll() is None:
                        time.sleep(0.05)
                else:
                    self.assertEqual(read_until(process.stdout.fileno(), len(stream(2)), 10), stream(2))
                self.assertIsNone(process.poll(), "it ended with status %s" % process.returncode)
                err = end(process)
                process.stdout.close()
                self.assertEqual(process.returncode, -signal.SIGTERM)
                self.assertEqual(err, b"")

    @needs_native
    def test_with_fcntl_refused_the_open_tells_an_o_path_descriptor_from_a_closed_one(self):
        # With fcntl refused, "/dev/null" is opened to learn whether the number is free: a
        # higher number means the O_PATH descriptor is open, and the spare is closed again; a
        # closed standard output gets "/dev/null". Whether poll can be used or not.
        for poll_fault in ([], ["-e", "inject=poll:error=EINVAL"]):
            for fd, state in ((0, "path"), (1, "path"), (2, "path"), (1, "closed")):
                with self.subTest(fd=fd, state=state, poll="refused" if poll_fault else "used"):
                    def prepare(fd=fd, state=state):
                        if state == "closed":
                            os.close(fd)
                            return
                        path = os.open("/", os.O_PATH)
                        os.dup2(path, fd)
                        os.close(path)

                    out, err, status, trace = run_traced(
                        2.5, "-e", "inject=/^fcntl(64)?$:error=EPERM", *poll_fault, preexec_fn=prepare,
                        at_least=0 if fd == 1 else len(stream(2)))
                    calls = trace.after_exec()
                    opened = [call for call in calls if call[0] == "openat" and '"/dev/null", O_RDWR' in call[1]]
                    self.assertEqual(status, -signal.SIGTERM, "it ran on until it was ended")
                    if state == "closed":
                        onto_1 = [calls.index(call) for call in opened if call[2] == "1"]
                        self.assertTrue(onto_1, "the closed output is /dev/null")
                        self.assertNotIn(("close", "1"), [(call[0], call[1]) for call in calls[onto_1[-1]:]])
                    else:
                        spare = opened[0][2]
                        self.assertGreater(int(spare), fd, "the open descriptor kept its number")
                        self.assertIn(("close", spare), [(call[0], call[1]) for call in calls],
                                      "the spare /dev/null is closed again")
                        self.assertFalse([call for call in calls if call[0] in ("dup2", "dup3")])
                    if fd != 1:
                        self.assertGreaterEqual(len(out), len(stream(2)))
                        self.assertEqual(out, stream((len(out) - len(HEADER)) // len(LINE)))


class ReadOnlyOutputTest(unittest.TestCase):
    def test_output_open_only_for_reading_is_no_failure(self):
        with tempfile.NamedTemporaryFile() as file, open(file.name, "rb") as read_only:
            process = start(stdout=read_only)
            time.sleep(2.5)
            self.assertIsNone(process.poll(), "still running")
            err = end(process)
            self.assertEqual(process.returncode, -signal.SIGTERM)
            self.assertEqual(err, b"")
            self.assertEqual(os.path.getsize(file.name), 0)

    @needs_native
    def test_every_write_is_refused_and_each_is_tried_once(self):
        with tempfile.NamedTemporaryFile() as file, open(file.name, "rb") as read_only:
            # Three lines need two pauses after the start, which under strace on a loaded
            # machine can take most of a second.
            _, err, _, trace = run_traced(3.5, "-ttt", "-e", "trace=write", stdout=read_only)
        writes = trace.writes(1)
        # However late the run is ended, each line is tried whole and once, a second after the
        # last (strace may have handled the first line's write late, by what it waited).
        self.assertEqual([offered(call) for call in writes],
                         (["37", "2"] + ["3", "364", "1", "4"] * len(writes))[:len(writes)])
        self.assertGreaterEqual(len(writes), 14, "it keeps trying once a second")
        starts = [call.when for call in writes if offered(call) == "3"]
        self.assertGreaterEqual(starts[-1] - starts[0] + trace.starved, EARLIEST * (len(starts) - 1),
                                "the pauses between refused lines are cut short")
        self.assertTrue(all("EBADF" in call[2] for call in writes))
        self.assertEqual(err, b"")


if __name__ == "__main__":
    unittest.main()
