"""When the status lines come: each line's arrival, the gaps between them, with and without
what the program and the test waited for a CPU, and what "on time" means."""

import threading

from harness.program import HEADER, LINE
from harness.reading import stamped_lines
from harness.schedstat import Moment, running_time

# What "on time" means: no line comes sooner than this after the one before, counted with
# what the program and the test waited for a CPU on the way, and no pause takes longer than
# this, counted without it. The pause is a second.
EARLIEST = 0.95
LATEST = 1.2
# How early a line may seem to come, by the test's own reading: the test reads a line a few
# microseconds after the program wrote it, and the pause begins a few after that. A pause cut
# short by the wait's last millisecond shows as a gap well below a second less this.
READING_SLACK = 0.0002
# The strict bound of a test that runs no more than the program and its reader.
PUNCTUAL = 1.0 - READING_SLACK
# The most a pause in which a click came may take: a click is taken within the pause.
CLICKED_LATEST = 1.1


def line_arrivals(fd, pid, seconds, arrivals=None):
    """Reads for the given time the output of process pid; returns the bytes and the arrival
    of each status line (a Moment), which go into arrivals as they come when that list is
    given."""
    return stamped_lines(fd, seconds, len(HEADER), len(LINE), lambda: Moment(pid), arrivals)


def gaps(arrivals):
    """The times between one status line and the next, as measured."""
    return [b - a for a, b in zip(arrivals, arrivals[1:])]


def unstarved_gaps(arrivals):
    """The same, plus what the program and the test waited for a CPU on the way to the line
    that begins each gap: what lower bounds hold. A pause ends a second after its line went
    out, so a line that the test reads late for want of a CPU makes the gap after it short by
    as much, while a pause that ends early does so on an idle machine too."""
    return [(b - a) + max(0.0, a.starved - before.starved)
            for before, a, b in zip([arrivals[0], *arrivals], arrivals, arrivals[1:])]


def running_gaps(arrivals):
    """The same, less the time that the program and the test spent waiting for a CPU: what
    upper bounds hold, so that a starved machine does not pass for a late program."""
    return [running_time(a, b) for a, b in zip(arrivals, arrivals[1:])]


class LineReader(threading.Thread):
    """Reads a running program's status lines in the background for the given time, while the
    test writes its input: out and arrivals as line_arrivals gives them, out once joined,
    arrivals as they come."""

    def __init__(self, process, seconds):
        super().__init__()
        self.process, self.seconds, self.arrivals = process, seconds, []
        self.start()

    def run(self):
        self.out, _ = line_arrivals(self.process.stdout.fileno(), self.process.pid, self.seconds, self.arrivals)


def assert_no_line_early(test, arrivals, first=1, what="a line came before its second", earliest=EARLIEST):
    """No gap from line FIRST on (the first pause may be cut by a start-up) is shorter than
    EARLIEST, a wait for a CPU counted in."""
    test.assertGreaterEqual(min(unstarved_gaps(arrivals)[first:]), earliest, f"{what}: {gaps(arrivals)}")


def assert_no_pause_long(test, arrivals, what="a pause made long", latest=LATEST):
    """No gap is longer than LATEST, a wait for a CPU counted out."""
    test.assertLessEqual(max(running_gaps(arrivals)), latest, f"{what}: {gaps(arrivals)}")


def assert_on_time(test, arrivals, first=1, what="a line off its second"):
    """Both: every line on its second."""
    assert_no_line_early(test, arrivals, first, what)
    assert_no_pause_long(test, arrivals, what)
