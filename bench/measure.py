"""Measuring a status command while it runs: its memory and CPU over a soak, its system calls
and processes per line (strace), its instructions per line (callgrind), its time to the
first line, and the size of a stripped binary."""
import os
import re
import select
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

# The stream is read as the process tests read it (run_bench.py puts them on the path).
from harness.reading import read_for

# STILLCLOCK_BENCH_SOAK shortens the soak for a trial of the script itself.
SOAK_SECONDS = int(os.environ.get("STILLCLOCK_BENCH_SOAK", 300))
EARLY_SECONDS = 10
TRACE_SECONDS = 8
CALLGRIND_SHORT, CALLGRIND_LONG = 4, 10
FIRST_LINE_RUNS = 15
# Figures that vary between runs are the median of this many, with the lowest and highest.
REPEATS = 5
# How many lines the punctuality of the watched and the unwatched pause is measured over.
PUNCTUAL_LINES = int(os.environ.get("STILLCLOCK_BENCH_LINES", 240))

# Every peer's status line carries one time of day; that is how its lines are counted.
STATUS_TIME = re.compile(rb"\d\d:\d\d:\d\d")
# The first status line is complete at the line end after its closing bracket.
FIRST_LINE = re.compile(rb"\d\d:\d\d:\d\d.*?\],?\n", re.S)


def start(command, prefix=(), quiet_pipe=True):
    """Starts a peer in its own process group, standard input a quiet pipe as under a bar
    (or /dev/null)."""
    quiet_reader, quiet_writer = os.pipe()
    process = subprocess.Popen([*prefix, *command], stdin=quiet_reader if quiet_pipe else subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True)
    os.close(quiet_reader)
    process.quiet_writer = quiet_writer
    return process


def stop(process):
    """Ends the peer's whole group; returns the peer's resource usage (with its reaped children)."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    return usage


def close(process):
    process.stdout.close()
    os.close(process.quiet_writer)


def collect(process, seconds):
    """Reads the peer's output for the given time."""
    return read_for(process.stdout.fileno(), seconds)


def proc_status(pid, field):
    """A field of /proc/PID/status, in kB."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise KeyError(field)


def stripped_size(paths, strip="strip"):
    total = 0
    with tempfile.TemporaryDirectory() as directory:
        for path in paths:
            copy = Path(directory) / "copy"
            subprocess.run([strip, "-o", str(copy), path], check=True)
            total += copy.stat().st_size
    return total


def soak(command, runs):
    """Runs the peer for SOAK_SECONDS and appends that run's figures to runs: private and
    resident memory early and late, peak resident memory, CPU time."""
    process = start(command)
    reading = threading.Thread(target=collect, args=(process, SOAK_SECONDS + 5), daemon=True)
    reading.start()
    time.sleep(EARLY_SECONDS)
    run = {"rss_early": proc_status(process.pid, "VmRSS")}
    time.sleep(SOAK_SECONDS - EARLY_SECONDS)
    run["rss_late"] = proc_status(process.pid, "VmRSS")
    run["anon"] = proc_status(process.pid, "RssAnon")
    run["peak_rss"] = proc_status(process.pid, "VmHWM")
    usage = stop(process)
    reading.join()
    close(process)
    run["cpu_ms"] = (usage.ru_utime + usage.ru_stime) * 1000
    runs.append(run)


def traced_per_line(command):
    """System calls and processes started per status line, over the steady state (strace -f)."""
    with tempfile.TemporaryDirectory() as directory:
        log = Path(directory) / "trace"
        process = start(command, ["strace", "-f", "-qq", "-ttt", "-s", "512", "-o", str(log)])
        collect(process, TRACE_SECONDS)
        stop(process)
        close(process)
        calls = []
        for line in log.read_text().splitlines():
            match = re.match(r"^\d+\s+([\d.]+) (?!<\.\.\.)(\w+)\((.*)", line)
            if match:
                calls.append((float(match[1]), match[2], match[3]))
    line_writes = [t for t, name, arguments in calls
                   if name in ("write", "writev") and arguments.startswith("1,")
                   and STATUS_TIME.search(arguments.encode())]
    first, last = line_writes[1], line_writes[-1]
    window = [(name) for t, name, _ in calls if first < t <= last]
    lines = sum(1 for t in line_writes if first < t <= last)
    started = sum(1 for name in window if name in ("clone", "clone3", "fork", "vfork"))
    return len(window) / lines, started / lines


def instructions(command, seconds, quiet_pipe):
    """User-space instructions of the peer and its children over a run, and its status lines."""
    with tempfile.TemporaryDirectory() as directory:
        process = start(command, ["valgrind", "--tool=callgrind", "--trace-children=yes",
                                  f"--callgrind-out-file={directory}/out.%p",
                                  f"--log-file={directory}/log.%p"], quiet_pipe)
        output = collect(process, seconds)
        stop(process)
        close(process)
        time.sleep(0.5)
        total = 0
        for out in Path(directory).glob("out.*"):
            match = re.search(r"^totals: (\d+)", out.read_text(), re.M)
            total += int(match[1]) if match else 0
    return total, len(STATUS_TIME.findall(output))


def instructions_per_line(command, quiet_pipe=True):
    short_total, short_lines = instructions(command, CALLGRIND_SHORT, quiet_pipe)
    long_total, long_lines = instructions(command, CALLGRIND_LONG, quiet_pipe)
    return (long_total - short_total) / (long_lines - short_lines)


def first_line_ms(command):
    """Times from start to the first complete status line on the descriptor, in ms."""
    times = []
    for _ in range(FIRST_LINE_RUNS):
        begun = time.monotonic()
        process = start(command)
        data, fd = b"", process.stdout.fileno()
        while not FIRST_LINE.search(data):
            if not select.select([fd], [], [], 10)[0]:
                raise RuntimeError(f"no first line from {command}")
            data += os.read(fd, 65536)
        times.append((time.monotonic() - begun) * 1000)
        stop(process)
        close(process)
    return times
