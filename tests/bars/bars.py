"""Starts real bars with stillclock (or a stand-in) as their status command, and reads what
they show from a screenshot.

Each bar's window manager detaches the bar and its status command from our process tree, so
every process that a test starts is found and ended by PID.
"""

import ctypes
import fcntl
import os
import signal
import struct
import subprocess
import tempfile
import termios
import time
import unittest
from pathlib import Path


BINARY = os.path.realpath(os.environ["STILLCLOCK"])
BACKGROUND, BORDER, TEXT = (0x11, 0x11, 0x11), (0x22, 0x22, 0x22), (0xCC, 0xCC, 0xCC)

# Status commands that must make the check fail: a broken stream, and one that ends.
BROKEN_STREAM = """#!/bin/sh
printf '{"version": 1}\\n[\\n'
printf '[{"full_text": "Thu 30 May 2019 02:09:15", "background": "#111111ff", "border": "#222222ff"}],\\n'
sleep 1
printf '[{"full_text": "Thu 30 May 2019 02:09:15", "background": #111111ff}],\\n'
exec sleep 60
"""
# The real stream but for the top border, which it turns off: the check must see it missing.
NO_TOP_BORDER = f"""#!/bin/sh
exec sh -c 'exec "$0" | sed -u "s/\\"border_top\\": 1/\\"border_top\\": 0/"' {BINARY}
"""
# It leaves a mark beside itself as it ends, so that a test knows it has run.
EXITS_AT_ONCE = """#!/bin/sh
printf '{"version": 1}\\n[\\n'
: > "$0.ended"
"""


class Image:
    """A screenshot as rows of RGB pixels, read from a binary PPM (P6)."""

    def __init__(self, ppm):
        magic, size, depth, self.pixels = ppm.split(b"\n", 3)
        assert magic == b"P6" and depth == b"255", ppm[:20]
        self.width, self.height = map(int, size.split())
        assert len(self.pixels) >= self.width * self.height * 3

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.pixels[i:i + 3])

    def where(self, colour):
        """The bounding box (x0, y0, x1, y1) of the pixels of this exact colour, or None."""
        found = [(x, y) for y in range(self.height) for x in range(self.width) if self.at(x, y) == colour]
        if not found:
            return None
        xs, ys = [x for x, _ in found], [y for _, y in found]
        return min(xs), min(ys), max(xs), max(ys)


def block_problems(image):
    """What keeps this screenshot from showing the clock block as it should look; [] if nothing."""
    problems = []
    reddish = sum(1 for y in range(image.height) for x in range(image.width)
                  if (p := image.at(x, y))[0] > 0x90 and p[1] < 0x60 and p[2] < 0x60)
    if reddish:
        problems.append(f"{reddish} red pixels: the bar shows an error")
    inner = image.where(BACKGROUND)
    if inner is None:
        return problems + ["no block background #111111"]
    x0, y0, x1, y1 = inner
    if y0 == 0 or x0 == 0 or y1 + 1 >= image.height or x1 + 1 >= image.width:
        return problems + ["the block's background touches the screen's edge: no room for its border"]
    ring = ([(x, y0 - 1) for x in range(x0 - 1, x1 + 2)] + [(x, y1 + 1) for x in range(x0 - 1, x1 + 2)] +
            [(x0 - 1, y) for y in range(y0, y1 + 1)] + [(x1 + 1, y) for y in range(y0, y1 + 1)])
    off = [point for point in ring if image.at(*point) != BORDER]
    if off:
        problems.append(f"{len(off)} of {len(ring)} border pixels are not #222222, e.g. at {off[0]}")
    width = x1 - x0 + 3
    if width < 100:
        problems.append(f"the block is {width} pixels wide, less than 100")
    text = sum(1 for y in range(y0, y1 + 1) for x in range(x0, x1 + 1) if image.at(x, y) == TEXT)
    if text < 50:
        problems.append(f"only {text} pixels of text #cccccc inside the block")
    if image.where(BORDER) != (x0 - 1, y0 - 1, x1 + 1, y1 + 1):
        problems.append("#222222 appears outside the block's border")
    return problems


def wait_for(predicate, seconds, step=0.2):
    deadline = time.monotonic() + seconds
    while True:
        result = predicate()
        if result or time.monotonic() > deadline:
            return result
        time.sleep(step)


def adopt_orphans():
    """Makes this process the one that detached descendants are handed to when their parent
    ends, so that the bars' processes stay in our tree and are reaped here, not left as zombies."""
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_children():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def processes():
    """(pid, parent pid, command line) of every process."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
                cmdline = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            found.append((int(entry.name), parent, cmdline.strip()))
    return found


def descendants(pid):
    """pid and every process below it, by parent links."""
    tree = processes()
    result, frontier = [], [pid]
    while frontier:
        current = frontier.pop()
        result.append(current)
        frontier += [child for child, parent, _ in tree if parent == current]
    return result


def end_pids(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 5
    for pid in pids:
        while time.monotonic() < deadline and Path(f"/proc/{pid}").exists() and not is_zombie(pid):
            time.sleep(0.05)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def is_zombie(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] == "Z"


def running(pids):
    """Those of pids that are still running."""
    return [pid for pid in pids if not is_zombie(pid)]


def status_command(directory, script):
    """A status command file for a stand-in stream; returns its path."""
    path = Path(directory) / "status"
    path.write_text(script)
    path.chmod(0o755)
    return str(path)


def io_counters(pid):
    """The rchar and wchar counters of a process."""
    fields = dict(line.split(": ") for line in Path(f"/proc/{pid}/io").read_text().splitlines())
    return int(fields["rchar"]), int(fields["wchar"])


def unread_input(pid):
    """How many bytes wait unread in the pipe that is standard input of a process: read through
    a descriptor of our own on the same pipe, which takes nothing from it."""
    fd = os.open(f"/proc/{pid}/fd/0", os.O_RDONLY | os.O_NONBLOCK)
    try:
        return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]
    finally:
        os.close(fd)


def bar_config(command):
    """The font and the one bar, which shows nothing but the status command's blocks."""
    return f"""font pango:DejaVu Sans Mono 10
bar {{
    status_command {command}
    position top
    workspace_buttons no
    tray_output none
}}
"""


class Session:
    """Base of the bar sessions: a temporary directory and the PIDs to end."""

    def __init__(self, script=None):
        """The status command is stillclock, or a stand-in made from the given shell script."""
        adopt_orphans()
        self.pids = []
        self.children = []
        self.log = None
        self.directory = tempfile.mkdtemp(prefix="stillclock-bar-")
        self.command = status_command(self.directory, script) if script else BINARY

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *_):
        self.stop()

    def stop(self):
        # The bar and its status command first, then the window manager, then the server.
        tracked = []
        for pid in reversed(self.pids):
            tracked = [p for p in descendants(pid) if p not in tracked] + tracked
        end_pids(self.found_pids() + tracked)
        for child in self.children:
            child.wait()
        reap_children()
        if self.log:
            self.log.close()
        subprocess.run(["rm", "-rf", self.directory], check=False)

    def found_pids(self):
        return []

    def log_tail(self):
        """The end of what the window manager, the bar and the server wrote, for a failure's
        message."""
        self.log.flush()
        return (Path(self.directory) / "log").read_bytes()[-3000:].decode(errors="replace")

    def stillclock_pids(self):
        """The copies of the binary under test that this session's bar runs."""
        pids = []
        for pid in self.found_pids():
            try:
                if os.readlink(f"/proc/{pid}/exe") == BINARY and not is_zombie(pid):
                    pids.append(pid)
            except OSError:
                pass
        return pids


def ppm_to_png(ppm, path):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["convert", "ppm:-", f"png:{path}"], input=ppm, check=True)


def save_shot(ppm, name):
    """Keeps the screenshot in STILLCLOCK_SHOTS, when that is set, as NAME.png."""
    if os.environ.get("STILLCLOCK_SHOTS"):
        ppm_to_png(ppm, Path(os.environ["STILLCLOCK_SHOTS"]) / f"{name}.png")


class I3Session(Session):
    """Xvfb with i3, whose only bar runs the status command."""

    def start(self):
        log = self.log = open(Path(self.directory) / "log", "wb")
        display_read, display_write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_write), "-screen", "0", "640x120x24",
                                 "-nolisten", "tcp"], pass_fds=[display_write], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=log)
        self.pids.append(xvfb.pid)
        self.children.append(xvfb)
        os.close(display_write)
        with os.fdopen(display_read) as numbers:
            display = numbers.readline().strip()
        assert display, "Xvfb gave no display number"
        self.env = {**os.environ, "DISPLAY": f":{display}"}
        config = Path(self.directory) / "config"
        # i3 reads a config as the old format unless this first line says otherwise.
        config.write_text("# i3 config file (v4)\n" + bar_config(self.command))
        i3 = subprocess.Popen(["i3", "-c", str(config)], env=self.env, stdin=subprocess.DEVNULL,
                              stdout=log, stderr=log)
        self.pids.append(i3.pid)
        self.children.append(i3)
        self.i3 = i3

    def bar_pids(self):
        # i3 starts i3bar detached; it names i3's socket, which carries i3's PID.
        return [pid for pid, _, cmdline in processes()
                if cmdline.startswith("i3bar ") and f"ipc-socket.{self.i3.pid}" in cmdline]

    def found_pids(self):
        return [pid for bar in self.bar_pids() for pid in descendants(bar)]

    def screenshot(self):
        # The bar is at the top of the 640x120 screen; the rest is empty.
        return subprocess.run(["import", "-window", "root", "-crop", "640x48+0+0", "+repage", "-depth", "8",
                               "ppm:-"], env=self.env, check=True, capture_output=True).stdout

    def i3_msg(self, *command):
        subprocess.run(["i3-msg", "-q", *command], env=self.env, check=True, timeout=10)

    def xdotool(self, *arguments):
        subprocess.run(["xdotool", *arguments], env=self.env, check=True, timeout=60)


class SwaySession(Session):
    """sway on its headless backend, whose only bar (swaybar) runs the status command.

    sway refuses to run as root, so it runs in a user namespace as user 1000, with a private
    runtime directory for its sockets.
    """

    def start(self):
        log = self.log = open(Path(self.directory) / "log", "wb")
        self.runtime = Path(self.directory) / "runtime"
        self.runtime.mkdir(mode=0o700)
        config = Path(self.directory) / "config"
        config.write_text("xwayland disable\noutput * subpixel none\n" + bar_config(self.command))
        self.env = {key: value for key, value in os.environ.items()
                    if key not in ("DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK")}
        self.env.update(XDG_RUNTIME_DIR=str(self.runtime), WLR_BACKENDS="headless",
                        WLR_RENDERER="pixman", WLR_LIBINPUT_NO_DEVICES="1")
        # sway refuses to run as root; a user namespace makes it user 1000. Where the kernel
        # refuses one (a container without the right), there is no compositor to test under.
        probe = subprocess.run(["unshare", "--user", "--map-user=1000", "--map-group=1000", "true"],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("the kernel refuses a user namespace for sway here: " + probe.stderr.strip())
        sway = subprocess.Popen(["unshare", "--user", "--map-user=1000", "--map-group=1000",
                                 "sway", "-c", str(config)], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.pids.append(sway.pid)
        self.children.append(sway)
        socket = wait_for(lambda: next(self.runtime.glob("wayland-*[0-9]"), None), 10)
        assert socket, "sway made no Wayland socket"
        self.env["WAYLAND_DISPLAY"] = socket.name

    def found_pids(self):
        # sway starts swaybar detached; it carries sway's runtime directory in its environment.
        marker = f"XDG_RUNTIME_DIR={self.runtime}".encode()
        bars = []
        for pid, _, cmdline in processes():
            if cmdline.startswith("swaybar"):
                try:
                    if marker in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0"):
                        bars.append(pid)
                except OSError:
                    pass
        return [pid for bar in bars for pid in descendants(bar)]

    def screenshot(self):
        # The bar is at the top of the 1280x720 output; the rest is empty.
        return subprocess.run(["grim", "-g", "0,0 1280x48", "-t", "ppm", "-"], env=self.env,
                              check=True, capture_output=True).stdout
