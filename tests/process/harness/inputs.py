"""The program's standard input as a bar gives it: clicks, on a pipe or a socket, and whether
the program takes them."""

import fcntl
import os
import socket
import stat
import struct
import termios
import time

CLICK = (b'{"name":"clock","instance":"edt","button":1,"modifiers":[],"x":1850,"y":12,'
         b'"relative_x":50,"relative_y":12,"output_x":1800,"output_y":0,"width":100,"height":24},\n')


def input_pair(kind):
    """(read end, write end) of a standard input of this kind: a pipe or a socket type."""
    if kind == "pipe":
        return os.pipe()
    types = {"stream socket": socket.SOCK_STREAM, "seqpacket socket": socket.SOCK_SEQPACKET,
             "datagram socket": socket.SOCK_DGRAM}
    return tuple(side.detach() for side in socket.socketpair(socket.AF_UNIX, types[kind]))


def unread(writer):
    """How many bytes written to writer (a pipe's or a stream socket's end) the reader has not
    taken yet."""
    request = termios.TIOCOUTQ if stat.S_ISSOCK(os.fstat(writer).st_mode) else termios.FIONREAD
    return struct.unpack("i", fcntl.ioctl(writer, request, b"\0" * 4))[0]


def drained(writer, seconds):
    """Whether the reader takes everything written to writer within the given time: a starved
    program drains late, one that stopped watching never does."""
    deadline = time.monotonic() + seconds
    while unread(writer) and time.monotonic() < deadline:
        time.sleep(0.01)
    return unread(writer) == 0


def click_drained(writer, seconds=1.5):
    """Writes one click and says whether the program took it within the given time."""
    os.write(writer, CLICK)
    return drained(writer, seconds)
