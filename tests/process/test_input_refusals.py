"""Standard input that refuses to be read: a read that fails or finds nothing, and a /dev/null
that is not one."""

import os
import re
import tempfile
import threading
import time
import unittest

from harness.cadence import LineReader, assert_no_pause_long
from harness.inputs import CLICK, click_drained, input_pair
from harness.program import DYNAMIC, HEADER, LINE, end, kernel_refusal, limit_descriptors_to_three, needs_native, \
    start, stream
from harness.schedstat import Moment, running_time
from harness.tracing import RECV, offered, refusing, run_traced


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
            # As for a named FIFO, or under an emulator without preadv2.
            **{f"RWF_NOWAIT refused with {error} too: reads of what FIONREAD reports": (
                ["splice:error=ENOSYS", f"preadv2:error={error}"], "read", 1) for error in ("EOPNOTSUPP", "ENOSYS")},
            "FIONREAD refused too: plain sleeps": (
                ["splice:error=ENOSYS", "preadv2:error=EOPNOTSUPP", "ioctl:error=EPERM"], None, 1),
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
                self.assertEqual(names.count("splice"), splices, "splice is not tried again")
                if drain == "read":
                    self.assert_reads_of_what_is_there(calls)
                else:
                    self.assertNotIn("read", names, "no read that can wait")
                    self.assertEqual("ioctl" in names, drain is None, "FIONREAD is asked only without RWF_NOWAIT")
                if drain:
                    reads = [call for call in calls if call[0] == drain]
                    if drain == "preadv2":
                        self.assertTrue(all("RWF_NOWAIT" in call[1] for call in reads), reads)
                    self.assertEqual([call[2] for call in reads], [str(len(CLICK) * 3), str(len(CLICK))])
                    self.assertNotIn("clock_nanosleep", names)
                else:
                    first_sleep = names.index("clock_nanosleep")
                    self.assertEqual(names[first_sleep - 1], "ioctl")
                    self.assertEqual(names[first_sleep:].count("clock_nanosleep"), 4, "one sleep per line")
                    self.assertFalse({"epoll_pwait", "splice", "preadv2", "ioctl"} & set(names[first_sleep:]))

    def assert_reads_of_what_is_there(self, calls):
        """Each read asks for no more than the FIONREAD just before it reported: it cannot wait."""
        for i, call in enumerate(calls):
            if call[0] == "read":
                asked = calls[i - 1]
                self.assertEqual(asked[0], "ioctl", calls[i - 1:i + 1])
                waiting = int(re.search(r"FIONREAD, \[(\d+)\]", asked[1]).group(1))
                self.assertLessEqual(int(offered(call)), waiting, call)


@needs_native
class NamedFifoTest(unittest.TestCase):
    def test_a_named_fifo_is_drained_without_splice(self):
        # The kernel refuses RWF_NOWAIT on a named FIFO (an anonymous pipe takes it): without
        # splice, every later click must be drained all the same, not only the first.
        ways = {"splice refused": {"prefix": refusing("splice:error=EPERM")}}
        # A dynamic build's loader needs descriptors of its own to open the libraries.
        if not DYNAMIC:
            ways["no descriptor to spare"] = {"preexec_fn": limit_descriptors_to_three}
        for name, launch in ways.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as directory:
                fifo = os.path.join(directory, "clicks")
                os.mkfifo(fifo)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                writer = os.open(fifo, os.O_WRONLY)
                os.set_blocking(reader, True)
                os.write(writer, b"[\n" + CLICK)
                process = start(stdin=reader, **launch)
                os.close(reader)
                lines = LineReader(process, 4.5)
                drains = []
                for arrived in range(1, 5):  # a click after each of the first lines
                    deadline = time.monotonic() + 10
                    while len(lines.arrivals) < arrived and lines.is_alive() and time.monotonic() < deadline:
                        time.sleep(0.01)
                    drains.append(click_drained(writer))
                lines.join()
                end(process)
                process.stdout.close()
                os.close(writer)
                self.assertEqual(drains, [True] * 4, "every click is drained")
                self.assertGreaterEqual(len(lines.arrivals), 4)
                self.assertEqual(lines.out, stream(len(lines.arrivals)))
                assert_no_pause_long(self, lines.arrivals)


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
        # Under qemu-user 7.2, which knows no preadv2, by reads of what FIONREAD reports.
        self.assertTrue(later_click, "the clicks are not drained")


if __name__ == "__main__":
    unittest.main()
