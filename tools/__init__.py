"""The project's machinery, run as `python3 -m tools VERB` from the checkout.

Each module owns one of the project's nouns and is the only reader and writer of its
file format. A failure anywhere is a ToolError, raised where it happens and reported once,
by __main__.
"""
import subprocess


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


def gzipped(command, target, what, **options):
    """Writes COMMAND's standard output to TARGET through gzip -9n (no name, no time in its
    header), raising a ToolError that says WHAT failed where either fails."""
    with open(target, "wb") as file:
        made = subprocess.Popen(command, stdout=subprocess.PIPE, **options)
        packed = subprocess.run(["gzip", "-9n"], stdin=made.stdout, stdout=file)
        made.stdout.close()
        if made.wait() != 0 or packed.returncode != 0:
            raise ToolError(what)
