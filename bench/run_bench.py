#!/usr/bin/env python3
"""What a status command costs the machine while it sits there: stillclock against i3status,
i3blocks and a shell loop, measured side by side in one run.

usage: run_bench.py NATIVE_BINARY AARCH64_BINARY OUTPUT_DIR

Writes OUTPUT_DIR/benchmarks.md (the table, the machine, the claims) and
OUTPUT_DIR/benchmarks.png (the ratios to stillclock), and exits non-zero when a claim fails.
"""

import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import punctuality

# The project's tools, from the checkout this script is in.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from tools import architectures  # noqa: E402

# STILLCLOCK_BENCH_SOAK shortens the soak for a trial of the script itself.
SOAK_SECONDS = int(os.environ.get("STILLCLOCK_BENCH_SOAK", 300))
EARLY_SECONDS = 10
TRACE_SECONDS = 8
CALLGRIND_SHORT, CALLGRIND_LONG = 4, 10
FIRST_LINE_RUNS = 15
# Figures that vary between runs are the median of this many, with the lowest and highest.
REPEATS = 5
# The most each build's stripped binary may weigh, in bytes: the architectures table's.
SIZE_BOUNDS = {row["preset"]: row["stripped_budget"] for row in architectures.rows()}
# How many lines the punctuality of the watched and the unwatched pause is measured over.
PUNCTUAL_LINES = int(os.environ.get("STILLCLOCK_BENCH_LINES", 240))

# Every peer's status line carries one time of day; that is how its lines are counted.
STATUS_TIME = re.compile(rb"\d\d:\d\d:\d\d")
# The first status line is complete at the line end after its closing bracket.
FIRST_LINE = re.compile(rb"\d\d:\d\d:\d\d.*?\],?\n", re.S)

# i3status as Debian ships it: the general section and the "tztime local" module of
# /etc/i3status.conf, with only that module, and a line a second in the bars' format.
I3STATUS_GENERAL = """general {
    output_format = "i3bar"
    colors = true
    interval = 1
}
"""
I3STATUS_TZTIME = I3STATUS_GENERAL + """order += "tztime local"
tztime local {
    format = "%Y-%m-%d %H:%M:%S"
}
"""
# The same with the plainer "time" module, which does not look up a time zone.
I3STATUS_TIME = I3STATUS_GENERAL + """order += "time"
time {
    format = "%Y-%m-%d %H:%M:%S"
}
"""
I3BLOCKS_CONFIG = """[date]
command=date '+%a %d %b %Y %H:%M:%S'
interval=1
"""
SHELL_LOOP = ('while :; do printf "%s\\n" \'[{"full_text": "Thu 30 May 2019 02:09:15"}],\'; '
              'sleep 1; done')

# The peer that the claims are set against.
REFERENCE = "i3status (tztime local)"


def peers(native, directory):
    (directory / "i3status-tztime.conf").write_text(I3STATUS_TZTIME)
    (directory / "i3status-time.conf").write_text(I3STATUS_TIME)
    (directory / "i3blocks.conf").write_text(I3BLOCKS_CONFIG)
    return {
        "stillclock": [native],
        REFERENCE: ["i3status", "-c", str(directory / "i3status-tztime.conf")],
        "i3status (time)": ["i3status", "-c", str(directory / "i3status-time.conf")],
        "i3blocks": ["i3blocks", "-c", str(directory / "i3blocks.conf")],
        "shell loop": ["sh", "-c", SHELL_LOOP],
    }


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
    data = b""
    deadline = time.monotonic() + seconds
    fd = process.stdout.fileno()
    while (left := deadline - time.monotonic()) > 0:
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    return data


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


def tree_strip(build):
    """The strip of a build tree, which reads that tree's architecture."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_STRIP:"):
            return line.split("=", 1)[1]
    raise KeyError(f"no CMAKE_STRIP in {build}")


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


def machine():
    model = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, Debian {debian}"


def version(command):
    for arguments in (["-V"], ["--version"]):
        try:
            text = subprocess.run([command, *arguments], capture_output=True, text=True, timeout=5)
            first = (text.stdout or text.stderr).strip().splitlines()
            if first:
                return first[0]
        except (OSError, subprocess.TimeoutExpired):
            pass
    return command


# key, title, unit, format, in the chart. A figure measured in several runs is a list of
# them; the table gives its median with the lowest and highest, the chart its median.
METRICS = [
    ("size", "stripped binary size", "bytes", "{:,.0f}", False),
    ("anon", "private memory (RssAnon)", "kB", "{:,.0f}", True),
    ("peak_rss", "peak resident memory (VmHWM)", "kB", "{:,.0f}", True),
    ("rss_early", f"resident memory after {EARLY_SECONDS} s", "kB", "{:,.0f}", False),
    ("rss_late", f"resident memory after {SOAK_SECONDS} s", "kB", "{:,.0f}", False),
    ("cpu_ms", f"user + system CPU over {SOAK_SECONDS} s", "ms", "{:,.1f}", True),
    ("syscalls", "system calls per status line", "", "{:.2f}", True),
    ("processes", "processes started per status line", "", "{:.2f}", False),
    ("instructions", "user-space instructions per status line", "", "{:,.0f}", True),
    ("first_line", "time to the first complete line", "ms", "{:.2f}", True),
]
# The chart's label for each figure it shows, broken so that none is cut off.
CHART_LABELS = {
    "anon": "private memory\\n(RssAnon)",
    "peak_rss": "peak resident\\nmemory (VmHWM)",
    "cpu_ms": f"CPU time\\nover {SOAK_SECONDS} s",
    "syscalls": "system calls\\nper line",
    "instructions": "instructions\\nper line",
    "first_line": "time to the\\nfirst line",
}


def median(value):
    return statistics.median(value) if isinstance(value, list) else value


def cell(value, fmt, unit):
    text = fmt.format(median(value)) + (f" {unit}" if unit else "")
    if isinstance(value, list):
        text += f" [{fmt.format(min(value))}–{fmt.format(max(value))}]"
    return text


def ratio(value, base):
    if base == 0:
        return "—" if value == 0 else "∞"
    return f"{value / base:,.2f}×"


def main():
    builds, output, presets = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]
    native = str(builds / "native" / "stillclock")
    directory = Path(tempfile.mkdtemp(prefix="stillclock-bench-"))
    commands = peers(native, directory)
    results = {name: {} for name in commands}

    i3status, i3blocks, sh, sleep = (shutil.which(name) for name in ("i3status", "i3blocks", "sh", "sleep"))
    architecture_sizes = {preset: stripped_size([builds / preset / "stillclock"], tree_strip(builds / preset))
                          for preset in presets}
    results["stillclock"]["size"] = architecture_sizes["native"]
    sizes = {REFERENCE: [i3status], "i3status (time)": [i3status], "i3blocks": [i3blocks],
             "shell loop": [sh, sleep]}
    for name, paths in sizes.items():
        results[name]["size"] = stripped_size(paths)

    # The soaks of every peer run side by side, REPEATS of each, while the rest is measured.
    soak_runs = {name: [] for name in commands}
    soaks = [threading.Thread(target=soak, args=(command, soak_runs[name]))
             for name, command in commands.items() for _ in range(REPEATS)]
    punctual = {}
    soaks.append(threading.Thread(target=punctuality.measure, args=(commands["stillclock"], PUNCTUAL_LINES, punctual)))
    for thread in soaks:
        thread.start()
    for name, command in commands.items():
        print(f"measuring {name}", flush=True)
        results[name]["first_line"] = first_line_ms(command)
        results[name]["syscalls"], results[name]["processes"] = traced_per_line(command)
        results[name]["instructions"] = instructions_per_line(command)
    quiet_input_instructions = instructions_per_line(commands["stillclock"], quiet_pipe=False)
    print(f"waiting for the {SOAK_SECONDS} s soaks", flush=True)
    for thread in soaks:
        thread.join()
    for name, runs in soak_runs.items():
        for key in runs[0]:
            results[name][key] = [run[key] for run in runs]

    still = results["stillclock"]
    peer = results[REFERENCE]
    m = {key: median(value) for key, value in still.items()}
    p = {key: median(value) for key, value in peer.items()}
    claims = [
        ("system calls per status line, standard input a quiet pipe, are exactly 6 "
         "(four writes, the timer's arming, the wait)", still["syscalls"] == 6),
        (f"under nice 19, the median gap between watched lines is within 1.5 ms of a second "
         f"({punctual['watched'][0]:.3f} ms)", abs(punctual["watched"][0] - 1000) <= 1.5),
        (f"under nice 19, watched lines drift no more than unwatched ones, to within 0.5 s an hour "
         f"({punctual['watched'][1]:.2f} and {punctual['unwatched'][1]:.2f} s an hour)",
         punctual["watched"][1] <= punctual["unwatched"][1] + 0.5),
        ("no process started per status line", still["processes"] == 0),
        (f"private memory (RssAnon) at most a tenth of {REFERENCE}'s", m["anon"] * 10 <= p["anon"]),
        (f"peak resident memory (VmHWM) at most a sixth of {REFERENCE}'s", m["peak_rss"] * 6 <= p["peak_rss"]),
        (f"instructions per status line at most 1/200 of {REFERENCE}'s",
         still["instructions"] * 200 <= peer["instructions"]),
        ("at most 600 instructions per status line, standard input a quiet pipe "
         f"({still['instructions']:,.0f}) and /dev/null ({quiet_input_instructions:,.0f})",
         max(still["instructions"], quiet_input_instructions) <= 600),
        (f"median time to the first line at most a quarter of {REFERENCE}'s", m["first_line"] * 4 <= p["first_line"]),
        (f"resident memory after {SOAK_SECONDS} s equals that after {EARLY_SECONDS} s, in every run",
         still["rss_late"] == still["rss_early"]),
    ] + [(f"stripped {preset} binary at most {SIZE_BOUNDS[preset] // 1000} KB ({size:,} bytes)",
           size <= SIZE_BOUNDS[preset]) for preset, size in architecture_sizes.items()]

    names = list(commands)
    rows = ["| figure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for key, title, unit, fmt, _ in METRICS:
        cells = []
        for name in names:
            value = results[name][key]
            text = cell(value, fmt, unit)
            if name != "stillclock":
                text += f" ({ratio(median(value), m[key])})"
            cells.append(text)
        rows.append(f"| {title} | " + " | ".join(cells) + " |")

    configs = "\n\n".join(f"{name}:\n\n```\n{text}```" for name, text in (
        (f"{REFERENCE}, `i3status -c FILE`", I3STATUS_TZTIME), ("i3status (time)", I3STATUS_TIME),
        ("i3blocks, `i3blocks -c FILE`", I3BLOCKS_CONFIG), ("shell loop, `sh -c`", SHELL_LOOP + "\n")))
    charted = [title for key, title, _, _, shown in METRICS if shown]
    # A bar below 1 is a figure where the peer costs less than stillclock; say which.
    cheaper = [f"{name}: {title}" for key, title, _, _, shown in METRICS if shown
               for name in names[1:] if median(results[name][key]) < m[key]]
    cheaper_text = (f"; a bar that goes down from 1 is a figure where the peer costs less "
                    f"({'; '.join(cheaper)})") if cheaper else ""
    left_out = [title for key, title, _, _, shown in METRICS if not shown]
    peer_versions = ", ".join(version(command) for command in ("i3status", "i3blocks"))
    architecture_table = "\n".join(
        ["  | build | stripped bytes | bound |", "  |---|---|---|"] +
        [f"  | {preset} | {size:,} | {SIZE_BOUNDS[preset]:,} |" for preset, size in architecture_sizes.items()])
    report = f"""# Benchmarks

What each status command costs while it runs, measured side by side in one run of
`make bench` (`bench/run_bench.py`). In round brackets, each figure as a multiple of
stillclock's: absolute times vary between machines, the ratios much less. A figure that
varies from run to run is the median of {REPEATS} runs (time to the first line: of
{FIRST_LINE_RUNS}), with the lowest and the highest in square brackets.

Machine: {machine()}. Peers: {peer_versions}; the shell loop is `sh` (dash) running
`printf` and `sleep 1`. Standard input is a quiet pipe, as under a bar.

{chr(10).join(rows)}

What the figures count:

- Stripped binary size: stillclock's on x86-64. i3status and i3blocks are dynamically
  linked, so their sizes leave out the shared libraries they load; the shell loop's is `sh`
  and `sleep` together. stillclock's static binary on each architecture, stripped:

{architecture_table}

- Private memory (RssAnon in `/proc/PID/status`): the resident pages that the process owns
  itself (heap, stack, written data), after {SOAK_SECONDS} s. This is what the program
  itself costs.
- Peak resident memory (VmHWM) and resident memory (VmRSS) after {EARLY_SECONDS} s and
  {SOAK_SECONDS} s also count the pages of the binary and its libraries that are mapped
  from the page cache; how many of those the kernel maps around each fault depends on the
  state of the page cache, not on the program, so these vary between runs.
- Memory is the main process's; CPU time includes the children it reaped (`date`,
  `sleep`).
- Per-line figures: system calls and processes from `strace -f` over the steady state after
  the second line; instructions from callgrind (with children), the difference between a
  {CALLGRIND_LONG} s and a {CALLGRIND_SHORT} s run divided by the difference in lines, so
  start-up cancels out. With standard input `/dev/null`, stillclock takes
  {quiet_input_instructions:,.0f} instructions per line.

Punctuality, stillclock alone, under `nice -n 19`, over {PUNCTUAL_LINES} lines, the two side by
side (`bench/punctuality.py`): with standard input a quiet pipe, the pause ends at a timer
armed for its deadline; with `/dev/null`, in `clock_nanosleep` with an absolute time.

| standard input | median gap between lines | drift past a line a second |
|---|---|---|
{chr(10).join(f"| {'a quiet pipe (watched)' if name == 'watched' else '/dev/null (unwatched)'} | {gap:.3f} ms | {drift:.2f} s an hour |" for name, (gap, drift) in punctual.items())}

The peers' configurations, in full:

{configs}

![Each peer's cost as a multiple of stillclock's](benchmarks.png)

The chart shows {", ".join(charted)}: each bar rises from 1 (the same as stillclock) to how
many times more the peer costs{cheaper_text}. Left out of it: {", ".join(left_out)}. The
binary size is left out because stillclock carries its C library inside and the peers load
theirs, so its bar would stand below 1 for a reason that is no cost; no process is started
per line by stillclock or i3status, so there is no ratio to draw; and the resident memory
after {EARLY_SECONDS} s and {SOAK_SECONDS} s is the check that memory stays flat, which the
private and peak memory bars already cover.

## Claims

{chr(10).join(f"- {'holds' if ok else 'FAILS'}: {text}" for text, ok in claims)}
"""
    output.mkdir(parents=True, exist_ok=True)
    (output / "benchmarks.md").write_text(report)
    chart(results, names, output / "benchmarks.png", directory)
    shutil.rmtree(directory)
    print(report)
    failed = [text for text, ok in claims if not ok]
    for text in failed:
        print(f"claim fails: {text}", file=sys.stderr)
    return 1 if failed else 0


def chart(results, names, path, directory):
    """One bar per peer and charted figure: the peer's cost as a multiple of stillclock's, on
    a log axis from 1."""
    still = results["stillclock"]
    shown = [key for key, _, _, _, in_chart in METRICS if in_chart]
    others = names[1:]
    width = 0.8 / len(others)
    data = directory / "ratios.dat"
    lines, lowest = [], 1.0
    for group, key in enumerate(shown):
        for index, name in enumerate(others):
            value = median(results[name][key]) / median(still[key])
            lowest = min(lowest, value)
            x = group + (index - (len(others) - 1) / 2) * width
            lines.append(f"{x:.4f} {value:.6g} {index}")
        lines.append("")
    data.write_text("\n".join(lines) + "\n")
    tics = ", ".join(f'"{CHART_LABELS[key]}" {group}' for group, key in enumerate(shown))
    plots = ", ".join(
        f'"{data}" using 1:(column(3) == {index} ? $2 : 1/0):($1-{width * 0.45}):($1+{width * 0.45}):'
        f'(1):(column(3) == {index} ? $2 : 1/0) with boxxyerror fs solid 0.8 border -1 '
        f'lc {index + 1} title "{name}"'
        for index, name in enumerate(others))
    script = f"""set terminal pngcairo size 1100,600 font "DejaVu Sans,10"
set output "{path}"
set title "What each peer costs, as a multiple of stillclock's cost (median of the runs)"
set logscale y
set yrange [{1 if lowest >= 1 else lowest / 1.5}:*]
set ylabel "times stillclock's cost (log scale; 1 = the same)"
set xrange [-0.6:{len(shown) - 0.4}]
set xtics ({tics}) scale 0 offset 0,-0.5
set bmargin 5
set grid ytics
set key top left
plot {plots}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    sys.exit(main())
