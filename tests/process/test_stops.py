"""Stops: the bars stop the status command while the bar is hidden and continue it when it
shows; a debugger, a tracer or a container's pause stop it too. The time spent stopped
counts towards the pause, whatever the pause waits in."""

import os
import signal
import subprocess
import sys
import time
import types
import unittest

from harness.cadence import LineReader, assert_no_line_early, assert_no_pause_long
from harness.inputs import click_drained, input_pair
from harness.program import DYNAMIC, EMULATOR, end, limit_descriptors_to_three, start, stream
from harness.schedstat import Moment, running_time
from harness.stops import Freezer, Ptrace, SignalStop
from harness.tracing import refuse_timerfd_create


def block_sigcont():
    """A launcher that reads SIGCONT through a signalfd and execs without restoring its mask."""
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCONT})


def stop_test_input(kind):
    """(stdin, the writer of a watched input or None, descriptors to close after the run, and what
    the launcher does before the exec) for one of StopTest's inputs."""
    if kind == "/dev/null":
        return subprocess.DEVNULL, None, [], None
    if kind == "hung-up pipe":
        # As `true | stillclock`: the writer has gone before the first pause.
        reader, writer = os.pipe()
        os.close(writer)
        return reader, None, [reader], None
    kind, _, how = kind.partition(", ")
    launcher = {"SIGCONT blocked": block_sigcont, "RLIMIT_NOFILE=3": limit_descriptors_to_three,
                "timerfd_create refused": refuse_timerfd_create}.get(how)
    reader, writer = input_pair(kind.replace("quiet ", ""))
    return reader, writer, [reader, writer], launcher


# The continues that StopTest's storm sends each process, per second, for STORM_SECONDS.
STORM_RATE, STORM_SECONDS = 20000, 5
STORM = """
import os, signal, sys, time
pids, sent = [int(pid) for pid in sys.argv[1:]], 0
start = time.monotonic()
while (elapsed := time.monotonic() - start) < %d:
    for _ in range(int(elapsed * %d) - sent):
        for pid in pids:
            os.kill(pid, signal.SIGCONT)
        sent += 1
    time.sleep(0.001)
print(sent)
""" % (STORM_SECONDS, STORM_RATE)


class StopTest(unittest.TestCase):
    """The bars stop the status command while the bar is hidden and continue it when it shows;
    a debugger, strace -p or a container's pause stop it too. A quiet pipe and a stream socket
    are watched, with epoll; a hung-up pipe is watched only until the first pause finds the
    writer gone, and is then slept out like /dev/null. No handler of SIGCONT is needed for the
    time spent stopped to count, so a SIGCONT blocked in the inherited mask changes nothing.
    Where the epoll set or its timer cannot be had, a quiet pipe is watched with poll, which
    must count the time stopped just the same: with the timer refused (a seccomp filter, not
    strace, so that no tracer stands between the program and its stops), and on a static
    native binary with no descriptor to spare."""

    INPUTS = ("quiet pipe", "quiet pipe, SIGCONT blocked", "hung-up pipe", "/dev/null", "quiet stream socket",
              "quiet pipe, timerfd_create refused",
              *(() if EMULATOR or DYNAMIC else ("quiet pipe, RLIMIT_NOFILE=3",)))

    def run_each_input(self, seconds, act, inputs=INPUTS):
        """Starts one process per input, reads each for the given time while act(runs) runs,
        where each run has kind, process, writer (of a watched input, else None) and lines (its
        LineReader); returns (kind, out, arrivals, status) for each, where status is the exit
        status of a process that ended before the run did, else None."""
        runs = []
        for kind in inputs:
            stdin, writer, opened, launcher = stop_test_input(kind)

            # Each in a session of its own. ctest runs every test in its own process group,
            # which is orphaned when make check runs without a shell's job control above it
            # (as CI runs it); then, when any member exits (another test ending) while one is
            # stopped, the kernel sends the whole group SIGHUP, which ends the program.
            def launch(launcher=launcher):
                os.setsid()
                if launcher:
                    launcher()

            process = start(stdin=stdin, preexec_fn=launch)
            runs.append(types.SimpleNamespace(kind=kind, process=process, writer=writer, opened=opened,
                                              lines=LineReader(process, seconds)))
        try:
            act(runs)
        finally:
            results = []
            for run in runs:
                run.lines.join()
                status = run.process.poll()
                err = end(run.process)
                run.process.stdout.close()
                for fd in run.opened:
                    os.close(fd)
                results.append((run.kind, run.lines.out, run.lines.arrivals,
                                None if status is None else (status, err)))
        return results

    def test_time_spent_stopped_counts_towards_the_pause_and_the_clicks_are_still_taken(self):
        # Each process runs 1 ms in every 10: whatever waits in the pause, each line still
        # comes a second after the last. After that, a watched input is still drained.
        drained = {}

        def stop_and_continue(runs):
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                for run in runs:
                    run.process.send_signal(signal.SIGSTOP)
                time.sleep(0.009)
                for run in runs:
                    run.process.send_signal(signal.SIGCONT)
                time.sleep(0.001)
            for run in runs:
                if run.writer is not None:
                    drained[run.kind] = click_drained(run.writer)

        for kind, out, arrivals, ended in self.run_each_input(11.5, stop_and_continue):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertEqual(out, stream(len(arrivals)))
                self.assertGreaterEqual(len(arrivals), 9)
                assert_no_pause_long(self, arrivals, "stopped time did not count")
                # A wait that a stop interrupts goes on to the deadline: no pause ends early. The
                # first gap is left out: the first line comes while all five start at once, and
                # a reader starved then has no earlier reading to count its wait from, so that
                # gap shows short by as much.
                assert_no_line_early(self, arrivals, what="a pause ended early")
                if kind in drained:
                    self.assertTrue(drained[kind], "a click written after the stops was not taken within 1.5 s")

    def stop_each_into_a_pause(self, runs, stopper, seconds):
        """Stops each process with stopper a third of a second into a pause and holds all until
        seconds after the last stop; returns the Moment, per process, taken right before the
        first of them is let go (the line that lets out may be read at once), and whether each
        was stopped, as the kernel says."""
        stops = [None] * len(runs)
        deadline = time.monotonic() + 10
        while None in stops and time.monotonic() < deadline:
            for i, run in enumerate(runs):
                if stops[i] is None and run.lines.arrivals and time.monotonic() - run.lines.arrivals[-1] >= 0.3:
                    stops[i] = stopper(run)
            time.sleep(0.01)
        time.sleep(seconds)
        resumed = [Moment(run.process.pid) for run in runs]
        return resumed, stops

    def assert_the_next_line_comes_at_once(self, results, resumed, stops, held):
        for stop, moment, (kind, out, arrivals, ended) in zip(stops, resumed, results):
            with self.subTest(stdin=kind):
                self.assertIsNone(ended, "the process ended")
                self.assertTrue(stop, "never %s" % held)
                self.assertEqual(out, stream(len(arrivals)))
                after = [t for t in arrivals if t > moment]
                self.assertGreaterEqual(len(after), 3)
                self.assertLessEqual(running_time(moment, after[0]), 0.05, "the line after the %s came late" % held)
                # The gap from the resumption to the first line after it is no pause.
                assert_no_line_early(self, [moment, *after], what="a pause cut short")
                assert_no_pause_long(self, after, "a pause stretched")

    def test_a_stop_held_past_the_deadline_gives_the_line_at_once_however_it_was_made(self):
        # SIGSTOP and SIGCONT, as the bars send them; a ptrace stop and the cgroup freezer,
        # which end with no signal at all: the time they hold a process must count all the
        # same. Each holds the processes 2 s from a third of a second into a pause, so every
        # deadline passes while they are held.
        stoppers = {"SIGSTOP": (SignalStop, SignalStop.unavailable()),
                    "ptrace stop": (Ptrace, Ptrace.unavailable()),
                    "freeze": (Freezer, Freezer.unavailable())}
        for held, (kind, unavailable) in stoppers.items():
            with self.subTest(held):
                if unavailable:
                    self.skipTest(unavailable)
                holds, times = [], {}

                def stop(run):
                    hold = kind(run.process)
                    holds.append(hold)
                    return hold.stop()

                def hold_then_let_go(runs):
                    times["resumed"], times["stops"] = self.stop_each_into_a_pause(runs, stop, 2)
                    for hold in holds:
                        hold.resume()

                try:
                    results = self.run_each_input(6.5, hold_then_let_go)
                finally:
                    for hold in holds:
                        hold.close()
                self.assert_the_next_line_comes_at_once(results, times["resumed"], times["stops"], held)

    @unittest.skipIf(EMULATOR, "the emulator's own handling of a signal storm is not the program's")
    def test_a_long_stop_ends_the_pause_at_once_and_no_storm_of_continues_stretches_one(self):
        # Each process is stopped a third of a second into a pause, and all are continued 5 s
        # after the last stop: every deadline has long passed, and the next line is due the
        # moment the process runs again. Then 20,000 SIGCONT a second, each an interruption of
        # whatever the pause waits in.
        times = {}

        def stop(run):
            return SignalStop(run.process).stop()

        def stop_then_storm(runs):
            times["resumed"], times["stops"] = self.stop_each_into_a_pause(runs, stop, 5)
            for run in runs:
                run.process.send_signal(signal.SIGCONT)
            times["storm"] = subprocess.run([sys.executable, "-c", STORM, *(str(run.process.pid) for run in runs)],
                                            capture_output=True, text=True)

        results = self.run_each_input(13, stop_then_storm)
        self.assert_the_next_line_comes_at_once(results, times["resumed"], times["stops"], "continue")
        for kind, _, arrivals, _ in results:
            with self.subTest(stdin=kind):
                self.assertGreaterEqual(len([t for t in arrivals if t > times["resumed"][0]]), 6)
        self.assertEqual(times["storm"].returncode, 0, times["storm"].stderr)
        self.assertGreaterEqual(int(times["storm"].stdout), STORM_RATE * STORM_SECONDS // 2, "the storm was no storm")


if __name__ == "__main__":
    unittest.main()
