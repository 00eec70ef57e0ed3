"""The benchmark's report: the table of figures, the claims, the page that holds them
(docs/benchmarks.md) and the chart of ratios (docs/benchmarks.png)."""
import os
import platform
import statistics
import subprocess
from pathlib import Path

from measure import CALLGRIND_LONG, CALLGRIND_SHORT, EARLY_SECONDS, FIRST_LINE_RUNS, PUNCTUAL_LINES, REPEATS, \
    SOAK_SECONDS
from peers import I3BLOCKS_CONFIG, I3STATUS_TIME, I3STATUS_TZTIME, REFERENCE, SHELL_LOOP, version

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


def machine():
    model = "unknown processor"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    return f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, Debian {debian}"


def claims(results, punctual, quiet_input_instructions, architecture_sizes, size_bounds):
    """Each claim the page makes, and whether this run bears it out."""
    still = results["stillclock"]
    peer = results[REFERENCE]
    m = {key: median(value) for key, value in still.items()}
    p = {key: median(value) for key, value in peer.items()}
    return [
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
    ] + [(f"stripped {preset} binary at most {size_bounds[preset] // 1000} KB ({size:,} bytes)",
           size <= size_bounds[preset]) for preset, size in architecture_sizes.items()]


def page(results, names, punctual, quiet_input_instructions, architecture_sizes, size_bounds, made_claims):
    """docs/benchmarks.md."""
    m = {key: median(value) for key, value in results["stillclock"].items()}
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
        [f"  | {preset} | {size:,} | {size_bounds[preset]:,} |" for preset, size in architecture_sizes.items()])
    return f"""# Benchmarks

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

{chr(10).join(f"- {'holds' if ok else 'FAILS'}: {text}" for text, ok in made_claims)}
"""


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
