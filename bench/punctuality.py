"""How punctual stillclock's lines are, watched and unwatched, under the lowest priority.

A watched pause (standard input a quiet pipe) ends at a timer armed for its deadline; an
unwatched one (standard input /dev/null) in clock_nanosleep with an absolute time. Both
should give a line every second with the sleep's own small slack, where a poll-family
timeout would add 0.1 % (0.5 % for a niced task) and a rounding up to whole milliseconds.
"""

import os
import statistics
import subprocess
import threading
import time

from harness.reading import stamped_lines

HEADER_BYTES, LINE_BYTES = 39, 372


def arrivals(command, watched, lines):
    """Runs command under nice 19 until it has written the given number of lines; returns the
    monotonic time at which each line was complete."""
    reader, writer = os.pipe()
    process = subprocess.Popen(["nice", "-n", "19", *command], stdin=reader if watched else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(reader)
    _, seen = stamped_lines(process.stdout.fileno(), lines * 1.1 + 10, HEADER_BYTES, LINE_BYTES, time.monotonic,
                            wanted=lines)
    process.terminate()
    process.wait()
    process.stdout.close()
    os.close(writer)
    return seen


def figures(times):
    """The median gap between lines (ms) and the drift past one line a second (s an hour)."""
    gaps = [b - a for a, b in zip(times, times[1:])]
    drift = (times[-1] - times[0]) / (len(times) - 1) - 1
    return statistics.median(gaps) * 1000, drift * 3600


def measure(command, lines, results):
    """Measures both paths side by side, in threads, into results: {"watched": (median gap
    ms, drift s/h), "unwatched": ...}."""
    runs = {}

    def run(name, watched):
        runs[name] = arrivals(command, watched, lines)

    threads = [threading.Thread(target=run, args=(name, watched))
               for name, watched in (("watched", True), ("unwatched", False))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    results.update({name: figures(times) for name, times in runs.items()})
