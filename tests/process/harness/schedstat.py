"""What the kernel says of a process's CPU: the time it has used, the time it has waited for a
CPU, whether it is stopped. A test that times the program tells a late program from a
starved machine by these."""

import os
import time
from pathlib import Path


def waited_for_cpu(task):
    """Seconds that a task ("PID", or "self/task/TID" for a thread of this process) has spent
    runnable but waiting for a CPU: the second field of its schedstat. 0 where the kernel keeps
    none, or the task has gone."""
    try:
        return int(Path(f"/proc/{task}/schedstat").read_text().split()[1]) / 1e9
    except (OSError, IndexError, ValueError):
        return 0.0


def descendants(pid):
    """The processes below pid, children first: a tracer's tracee, say."""
    try:
        children = [int(child) for child in Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except (OSError, ValueError):
        return []
    return children + [below for child in children for below in descendants(child)]


def program_waited_for_cpu(pid):
    """What process pid and every process below it have so far waited for a CPU."""
    return sum(waited_for_cpu(process) for process in [pid, *descendants(pid)])


class Moment(float):
    """A reading of time.monotonic(), with how long the program (process pid, and what runs
    below it: under strace, strace and its tracee) and the test (every thread of this process:
    the one that reads the line, and any that holds the interpreter lock it waits for) had by
    then waited for a CPU: the time between two moments less what they waited tells a late
    program from a starved machine."""

    def __new__(cls, pid):
        moment = super().__new__(cls, time.monotonic())
        test = [f"self/task/{tid}" for tid in os.listdir("/proc/self/task")]
        moment.starved = program_waited_for_cpu(pid) + sum(waited_for_cpu(task) for task in test)
        return moment


def running_time(start, end):
    """The time from one Moment to a later one, less the time that the program and the test
    spent waiting for a CPU in between. Only for upper bounds: a wait for a CPU can never make
    a line early."""
    return (end - start) - max(0.0, end.starved - start.starved)


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, from the state on."""
    return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def cpu_nanoseconds(pid):
    """The CPU time that a running process has used so far, to the nanosecond: the first field
    of its schedstat, where stat counts whole clock ticks."""
    return int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def cpu_seconds(pid):
    """User and system CPU time that a running process has used so far."""
    fields = stat_fields(pid)
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def stopped(pid):
    """Whether the kernel has the process stopped: T, or t for a process that a tracer holds
    (strace keeps a traced process's group stop as such)."""
    return stat_fields(pid)[0] in ("T", "t")
