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
