"""The project's machinery, run as `python3 -m tools VERB` from the checkout.

Each module owns one of the project's nouns and is the only reader and writer of its
file format. A failure anywhere is a ToolError, raised where it happens and reported once,
by __main__.
"""
import hashlib
import os
import subprocess
import sys
import time

# The checkout that the tools belong to, whose files they read and write.
CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class ToolError(Exception):
    """A failure the tool reports as one line and exit status 1."""


def run(command, what, **options):
    """Runs COMMAND, raising a ToolError that says WHAT failed and the command's last words;
    its standard output."""
    result = subprocess.run(command, capture_output=True, text=True, **options)
    if result.returncode != 0:
        said = (result.stderr or result.stdout).strip().splitlines()[-3:]
        raise ToolError(f"{what}: {' / '.join(said) or f'exit status {result.returncode}'}")
    return result.stdout


def worded_lines(path):
    """(number, words) of each line of PATH that says anything, in the project's own line
    formats (the intents and locks), where # begins a comment."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = list(enumerate(file, 1))
    except OSError as error:
        raise ToolError(f"cannot read {os.path.basename(path)}: {error.strerror}") from error
    for number, line in lines:
        words = line.split("#", 1)[0].split()
        if words:
            yield number, words


def sha256_of(path):
    """The SHA-256 of a file; None where it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return None
    return digest.hexdigest()


def md5_of(path):
    """The MD5 of a file, as dpkg's md5sums give it; None where it cannot be read."""
    try:
        with open(path, "rb") as file:
            return hashlib.md5(file.read()).hexdigest()
    except OSError:
        return None


def without_epoch(version):
    """A Debian version as a file name takes it: without its epoch."""
    return version.split(":", 1)[1] if ":" in version else version


def replace_file(path, text):
    """Writes TEXT to PATH through a file beside it that then takes its place, so that a
    reader never meets half a file."""
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(path + ".new", path)


def show_tail(path, lines):
    """The last LINES lines of the log at PATH, on standard error."""
    with open(path, encoding="utf-8", errors="replace") as file:
        sys.stderr.writelines(file.readlines()[-lines:])


# How often a long step that writes only to its log says how it is getting on.
PROGRESS_SECONDS = 30


def last_line(path, width=110):
    """The last line of the log at PATH that says anything, cut to WIDTH characters."""
    with open(path, "rb") as file:
        file.seek(max(0, os.path.getsize(path) - 8192))
        lines = [line.strip() for line in file.read().decode(errors="replace").splitlines() if line.strip()]
    line = lines[-1] if lines else "(nothing yet)"
    return line if len(line) <= width else line[:width - 1] + "…"


def wait_saying(process, log, say, every=PROGRESS_SECONDS):
    """Waits for PROCESS, whose output goes to the file LOG, calling SAY(seconds so far, the
    log's last line) every EVERY seconds until it ends; its exit status."""
    started = time.monotonic()
    while True:
        try:
            return process.wait(timeout=every)
        except subprocess.TimeoutExpired:
            say(time.monotonic() - started, last_line(log))


def run_logged(command, log, what, say=None, **options):
    """Runs COMMAND with its output written to the file LOG, calling SAY as wait_saying does
    where given; where it fails, shows the log's last 40 lines and raises a ToolError that
    says WHAT failed."""
    with open(log, "w", encoding="utf-8") as file:
        process = subprocess.Popen(command, stdout=file, stderr=subprocess.STDOUT, **options)
        status = wait_saying(process, log, say or (lambda *_: None))
    if status != 0:
        show_tail(log, 40)
        raise ToolError(what)


def gzipped(command, target, what, **options):
    """Writes COMMAND's standard output to TARGET through gzip -9n (no name, no time in its
    header), raising a ToolError that says WHAT failed where either fails."""
    with open(target, "wb") as file:
        made = subprocess.Popen(command, stdout=subprocess.PIPE, **options)
        packed = subprocess.run(["gzip", "-9n"], stdin=made.stdout, stdout=file)
        made.stdout.close()
        if made.wait() != 0 or packed.returncode != 0:
            raise ToolError(what)
