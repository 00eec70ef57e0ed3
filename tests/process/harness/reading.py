"""Reading what a program writes, with a deadline for every wait: the bytes that come in a
time, a count of bytes, and the moment each complete line came. The process tests and the
benchmark read the stream through these."""

import os
import select
import time


def read_chunks(fd, seconds):
    """Yields what arrives on fd, as it arrives, until the time is up or the output ends."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            yield chunk


def read_for(fd, seconds):
    """Everything that arrives on fd within the given time."""
    return b"".join(read_chunks(fd, seconds))


def read_until(fd, size, seconds):
    """Reads until size bytes have arrived, or the time is up."""
    data = b""
    deadline = time.monotonic() + seconds
    while len(data) < size and (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, size - len(data))
            if not chunk:
                break
            data += chunk
    return data


def stamped_lines(fd, seconds, header_size, line_size, stamp, arrivals=None, wanted=None):
    """Reads fd for the given time, or until WANTED lines have come; returns the bytes and the
    moment (STAMP()) at which each line of LINE_SIZE bytes after a header of HEADER_SIZE was
    complete, which go into ARRIVALS as they come when that list is given."""
    data, arrivals = b"", [] if arrivals is None else arrivals
    for chunk in read_chunks(fd, seconds):
        data += chunk
        while header_size + line_size * (len(arrivals) + 1) <= len(data):
            arrivals.append(stamp())
        if wanted is not None and len(arrivals) >= wanted:
            break
    return data, arrivals
