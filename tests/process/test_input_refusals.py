"""Standard input that refuses to be read: a read that fails or finds nothing, and a /dev/null
that is not one."""

import os
import tempfile
import threading
import unittest

from stillclock import CLICK, DYNAMIC, EMULATOR, HEADER, LINE, RECV, LineReader, Moment, click_drained, end, \
    input_pair, kernel_refusal, needs_native, run_traced, running_time, start, stream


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
            "RWF_NOWAIT refused too: plain sleeps": (
                ["splice:error=ENOSYS", "preadv2:error=EOPNOTSUPP"], None, 1),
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
                self.assertFalse({"read", "ioctl"} & set(names), "no read that can wait")
                self.assertEqual(names.count("splice"), splices, "splice is not tried again")
                if drain:
                    reads = [call for call in calls if call[0] == drain]
                    self.assertTrue(all("RWF_NOWAIT" in call[1] for call in reads), reads)
                    self.assertEqual([call[2] for call in reads], [str(len(CLICK) * 3), str(len(CLICK))])
                    self.assertNotIn("clock_nanosleep", names)
                else:
                    first_sleep = names.index("clock_nanosleep")
                    self.assertEqual(names[first_sleep - 1], "preadv2")
                    self.assertEqual(names[first_sleep:].count("clock_nanosleep"), 4, "one sleep per line")
                    self.assertFalse({"epoll_pwait", "splice", "preadv2"} & set(names[first_sleep:]))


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
        # qemu-user 7.2 knows no preadv2, so an emulated program that cannot splice stops
        # watching: the stream goes on, the clicks stay.
        if not EMULATOR:
            self.assertTrue(later_click, "the clicks are not drained")


if __name__ == "__main__":
    unittest.main()
