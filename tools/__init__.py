"""The project's machinery, run as `python3 -m tools VERB` from the checkout.

Each module owns one of the project's nouns and is the only reader and writer of its
file format. A failure anywhere is a ToolError, raised where it happens and reported once,
by __main__.
"""


class ToolError(Exception):
    """A failure the tool reports as one line and exit status 1."""
