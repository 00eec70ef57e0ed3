#!/usr/bin/env python3
"""What a status command costs the machine while it sits there: stillclock against i3status,
i3blocks and a shell loop, measured side by side in one run.

usage: run_bench.py BUILD_DIR OUTPUT_DIR PRESET...

BUILD_DIR holds a build tree per preset (BUILD_DIR/native/stillclock is the one measured
against the peers; each preset's stripped size is held to its bound). Writes
OUTPUT_DIR/benchmarks.md (the table, the machine, the claims) and OUTPUT_DIR/benchmarks.png
(the ratios to stillclock), and exits non-zero when a claim fails. make bench runs it.
"""
import shutil
import sys
import tempfile
import threading
from pathlib import Path

# The project's tools, and the reader that the process tests read the stream with, from the
# checkout this script is in.
CHECKOUT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(CHECKOUT), str(CHECKOUT / "tests" / "process")]
import measure  # noqa: E402
import peers  # noqa: E402
import punctuality  # noqa: E402
import report  # noqa: E402
from tools import architectures, build_tree  # noqa: E402

# The most each build's stripped binary may weigh, in bytes: the architectures table's.
SIZE_BOUNDS = {row["preset"]: row["stripped_budget"] for row in architectures.rows()}


def sizes(builds, presets, commands, results):
    """The stripped size of each preset's binary, and of each peer's into results."""
    architecture_sizes = {preset: measure.stripped_size([builds / preset / "stillclock"],
                                                         build_tree.entry(builds / preset, "CMAKE_STRIP"))
                          for preset in presets}
    results["stillclock"]["size"] = architecture_sizes["native"]
    for name in commands:
        if name != "stillclock":
            results[name]["size"] = measure.stripped_size(peers.paths(name))
    return architecture_sizes


def run_figures(commands, results):
    """Every peer's figures into results, the soaks side by side while the rest is measured;
    returns the punctuality and stillclock's instructions per line with /dev/null."""
    soak_runs = {name: [] for name in commands}
    soaks = [threading.Thread(target=measure.soak, args=(command, soak_runs[name]))
             for name, command in commands.items() for _ in range(measure.REPEATS)]
    punctual = {}
    soaks.append(threading.Thread(target=punctuality.measure, args=(commands["stillclock"], measure.PUNCTUAL_LINES, punctual)))
    for thread in soaks:
        thread.start()
    for name, command in commands.items():
        print(f"measuring {name}", flush=True)
        results[name]["first_line"] = measure.first_line_ms(command)
        results[name]["syscalls"], results[name]["processes"] = measure.traced_per_line(command)
        results[name]["instructions"] = measure.instructions_per_line(command)
    quiet_input_instructions = measure.instructions_per_line(commands["stillclock"], quiet_pipe=False)
    print(f"waiting for the {measure.SOAK_SECONDS} s soaks", flush=True)
    for thread in soaks:
        thread.join()
    for name, runs in soak_runs.items():
        for key in runs[0]:
            results[name][key] = [run[key] for run in runs]
    return punctual, quiet_input_instructions


def main():
    builds, output, presets = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3:]
    directory = Path(tempfile.mkdtemp(prefix="stillclock-bench-"))
    commands = peers.peers(str(builds / "native" / "stillclock"), directory)
    results = {name: {} for name in commands}
    architecture_sizes = sizes(builds, presets, commands, results)
    punctual, quiet_input_instructions = run_figures(commands, results)
    made_claims = report.claims(results, punctual, quiet_input_instructions, architecture_sizes, SIZE_BOUNDS)
    text = report.page(results, list(commands), punctual, quiet_input_instructions, architecture_sizes,
                       SIZE_BOUNDS, made_claims)
    output.mkdir(parents=True, exist_ok=True)
    (output / "benchmarks.md").write_text(text)
    report.chart(results, list(commands), output / "benchmarks.png", directory)
    shutil.rmtree(directory)
    print(text)
    failed = [claim for claim, ok in made_claims if not ok]
    for claim in failed:
        print(f"claim fails: {claim}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
