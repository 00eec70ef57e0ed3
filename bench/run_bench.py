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

# STILLCLOCK_BENCH_SOAK shortens the soak for a trial of the script itself.
SOAK_SECONDS = int(os.environ.get("STILLCLOCK_BENCH_SOAK", 300))
EARLY_SECONDS = 10
TRACE_SECONDS = 8
CALLGRIND_SHORT, CALLGRIND_LONG = 4, 10
FIRST_LINE_RUNS = 15

# Every peer's status line carries one time of day; that is how its lines are counted.
STATUS_TIME = re.compile(rb"\d\d:\d\d:\d\d")
# The first status line is complete at the line end after its closing bracket.
FIRST_LINE = re.compile(rb"\d\d:\d\d:\d\d.*?\],?\n", re.S)

I3STATUS_CONFIG = """general {
    output_format = "i3bar"
    colors = false
    interval = 1
}
order += "time"
time {
    format = "%a %d %b %Y %H:%M:%S"
}
"""
I3BLOCKS_CONFIG = """[date]
command=date '+%a %d %b %Y %H:%M:%S'
interval=1
"""
SHELL_LOOP = ('while :; do printf "%s\\n" \'[{"full_text": "Thu 30 May 2019 02:09:15"}],\'; '
              'sleep 1; done')


def peers(native, directory):
    (directory / "i3status.conf").write_text(I3STATUS_CONFIG)
    (directory / "i3blocks.conf").write_text(I3BLOCKS_CONFIG)
    return {
        "stillclock": [native],
        "i3status": ["i3status", "-c", str(directory / "i3status.conf")],
        "i3blocks": ["i3blocks", "-c", str(directory / "i3blocks.conf")],
        "shell loop": ["sh", "-c", SHELL_LOOP],
    }


def start(command, prefix=()):
    """Starts a peer in its own process group, standard input a quiet pipe as under a bar."""
    quiet_reader, quiet_writer = os.pipe()
    process = subprocess.Popen([*prefix, *command], stdin=quiet_reader, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, start_new_session=True)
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


def stripped_size(paths):
    total = 0
    with tempfile.TemporaryDirectory() as directory:
        for path in paths:
            copy = Path(directory) / "copy"
            strip = "aarch64-linux-gnu-strip" if "aarch64" in subprocess.run(
                ["file", "-b", path], capture_output=True, text=True).stdout else "strip"
            subprocess.run([strip, "-o", str(copy), path], check=True)
            total += copy.stat().st_size
    return total


def soak(command, result):
    """Runs the peer for SOAK_SECONDS: resident memory early and late, peak, CPU time."""
    process = start(command)
    reading = threading.Thread(target=collect, args=(process, SOAK_SECONDS + 5), daemon=True)
    reading.start()
    time.sleep(EARLY_SECONDS)
    result["rss_early"] = proc_status(process.pid, "VmRSS")
    time.sleep(SOAK_SECONDS - EARLY_SECONDS)
    result["rss_late"] = proc_status(process.pid, "VmRSS")
    result["peak_rss"] = proc_status(process.pid, "VmHWM")
    usage = stop(process)
    reading.join()
    close(process)
    result["cpu_ms"] = (usage.ru_utime + usage.ru_stime) * 1000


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


def instructions(command, seconds):
    """User-space instructions of the peer and its children over a run, and its status lines."""
    with tempfile.TemporaryDirectory() as directory:
        process = start(command, ["valgrind", "--tool=callgrind", "--trace-children=yes",
                                  f"--callgrind-out-file={directory}/out.%p",
                                  f"--log-file={directory}/log.%p"])
        output = collect(process, seconds)
        stop(process)
        close(process)
        time.sleep(0.5)
        total = 0
        for out in Path(directory).glob("out.*"):
            match = re.search(r"^totals: (\d+)", out.read_text(), re.M)
            total += int(match[1]) if match else 0
    return total, len(STATUS_TIME.findall(output))


def instructions_per_line(command):
    short_total, short_lines = instructions(command, CALLGRIND_SHORT)
    long_total, long_lines = instructions(command, CALLGRIND_LONG)
    return (long_total - short_total) / (long_lines - short_lines)


def first_line_ms(command):
    """Median time from start to the first complete status line on the descriptor."""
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
    return statistics.median(times)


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


METRICS = [
    # key, title, unit, format
    ("size", "stripped binary size", "bytes", "{:,.0f}"),
    ("peak_rss", "peak resident memory (VmHWM)", "kB", "{:,.0f}"),
    ("cpu_ms", f"user + system CPU over {SOAK_SECONDS} s", "ms", "{:,.1f}"),
    ("syscalls", "system calls per status line", "", "{:.2f}"),
    ("processes", "processes started per status line", "", "{:.2f}"),
    ("instructions", "user-space instructions per status line", "", "{:,.0f}"),
    ("first_line", "time to the first complete line (median)", "ms", "{:.2f}"),
    ("rss_early", f"resident memory after {EARLY_SECONDS} s", "kB", "{:,.0f}"),
    ("rss_late", f"resident memory after {SOAK_SECONDS} s", "kB", "{:,.0f}"),
]


def ratio(value, base):
    if base == 0:
        return "—" if value == 0 else "∞"
    return f"{value / base:,.2f}×"


def main():
    native, aarch64, output = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    directory = Path(tempfile.mkdtemp(prefix="stillclock-bench-"))
    commands = peers(native, directory)
    results = {name: {} for name in commands}

    sizes = {"stillclock": [native], "i3status": [shutil.which("i3status")],
             "i3blocks": [shutil.which("i3blocks")], "shell loop": [shutil.which("sh"), shutil.which("sleep")]}
    for name, paths in sizes.items():
        results[name]["size"] = stripped_size(paths)
    aarch64_size = stripped_size([aarch64])

    soaks = [threading.Thread(target=soak, args=(command, results[name]))
             for name, command in commands.items()]
    for thread in soaks:
        thread.start()
    for name, command in commands.items():
        print(f"measuring {name}", flush=True)
        results[name]["first_line"] = first_line_ms(command)
        results[name]["syscalls"], results[name]["processes"] = traced_per_line(command)
        results[name]["instructions"] = instructions_per_line(command)
    print(f"waiting for the {SOAK_SECONDS} s soak", flush=True)
    for thread in soaks:
        thread.join()

    still = results["stillclock"]
    i3status = results["i3status"]
    claims = [
        ("system calls per status line are exactly 5", still["syscalls"] == 5),
        ("no process started per status line", still["processes"] == 0),
        ("peak resident memory at most a sixth of i3status's", still["peak_rss"] * 6 <= i3status["peak_rss"]),
        ("instructions per status line at most 1/200 of i3status's",
         still["instructions"] * 200 <= i3status["instructions"]),
        ("median time to the first line at most a quarter of i3status's",
         still["first_line"] * 4 <= i3status["first_line"]),
        (f"resident memory after {SOAK_SECONDS} s equals that after {EARLY_SECONDS} s",
         still["rss_late"] == still["rss_early"]),
        ("stripped x86-64 binary at most 820 KB", still["size"] <= 820_000),
        ("stripped aarch64 binary at most 700 KB", aarch64_size <= 700_000),
    ]

    names = list(commands)
    rows = ["| figure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    for key, title, unit, fmt in METRICS:
        cells = []
        for name in names:
            value = results[name][key]
            cell = fmt.format(value) + (f" {unit}" if unit else "")
            if name != "stillclock":
                cell += f" ({ratio(value, still[key])})"
            cells.append(cell)
        rows.append(f"| {title} | " + " | ".join(cells) + " |")

    peer_versions = ", ".join(version(command) for command in ("i3status", "i3blocks"))
    report = f"""# Benchmarks

What each status command costs while it runs, measured side by side in one run of
`make bench` (`bench/run_bench.py`). In brackets, each figure as a multiple of stillclock's:
absolute times vary between machines, the ratios much less.

Machine: {machine()}. Peers: {peer_versions}; the shell loop is `sh` (dash) running
`printf` and `sleep 1`.

{chr(10).join(rows)}

The stripped size of the aarch64 stillclock is {aarch64_size:,} bytes. i3status and
i3blocks are dynamically linked: their sizes leave out the shared libraries they load, and
the shell loop's is `sh` and `sleep` together. Memory is the main process's; CPU time
includes the children it reaped (`date`, `sleep`). Per-line figures: system calls and
processes from `strace -f` over the steady state after the second line; instructions from
callgrind (with children), the difference between a {CALLGRIND_LONG} s and a
{CALLGRIND_SHORT} s run divided by the difference in lines, so start-up cancels out.
Standard input is a quiet pipe, as under a bar.

![Each figure as a multiple of stillclock's](benchmarks.png)

## Claims

{chr(10).join(f"- {'holds' if ok else 'FAILS'}: {text}" for text, ok in claims)}
"""
    output.mkdir(parents=True, exist_ok=True)
    (output / "benchmarks.md").write_text(report)
    chart(results, names, output / "benchmarks.png", directory)
    shutil.rmtree(directory)
    print(report)
    return 0 if all(ok for _, ok in claims) else 1


def chart(results, names, path, directory):
    """A bar chart of each peer's figures as multiples of stillclock's, on a log scale."""
    still = results["stillclock"]
    data = directory / "ratios.dat"
    lines = []
    for key, title, _, _ in METRICS:
        if still[key] == 0:
            continue
        values = [max(results[name][key] / still[key], 1e-3) for name in names[1:]]
        lines.append(f'"{title}" ' + " ".join(f"{v:.6g}" for v in values))
    data.write_text("\n".join(lines) + "\n")
    script = f"""set terminal pngcairo size 1000,560 font "DejaVu Sans,10"
set output "{path}"
set title "Each peer's figure as a multiple of stillclock's (log scale; 1 = the same)"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set logscale y
set yrange [0.01:*]
set bmargin 7
set grid ytics
set xtics rotate by -25 scale 0
set key top left
plot "{data}" using 2:xtic(1) title "{names[1]}", '' using 3 title "{names[2]}", '' using 4 title "{names[3]}"
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    sys.exit(main())
