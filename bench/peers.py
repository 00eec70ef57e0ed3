"""The peers that stillclock is measured against, configured as Debian ships them, and how
each is started and named."""
import shutil
import subprocess

# i3status as Debian ships it: the general section and the "tztime local" module of
# /etc/i3status.conf, with only that module, and a line a second in the bars' format.
I3STATUS_GENERAL = """general {
    output_format = "i3bar"
    colors = true
    interval = 1
}
"""
I3STATUS_TZTIME = I3STATUS_GENERAL + """order += "tztime local"
tztime local {
    format = "%Y-%m-%d %H:%M:%S"
}
"""
# The same with the plainer "time" module, which does not look up a time zone.
I3STATUS_TIME = I3STATUS_GENERAL + """order += "time"
time {
    format = "%Y-%m-%d %H:%M:%S"
}
"""
I3BLOCKS_CONFIG = """[date]
command=date '+%a %d %b %Y %H:%M:%S'
interval=1
"""
SHELL_LOOP = ('while :; do printf "%s\\n" \'[{"full_text": "Thu 30 May 2019 02:09:15"}],\'; '
              'sleep 1; done')

# The peer that the claims are set against.
REFERENCE = "i3status (tztime local)"


def peers(native, directory):
    (directory / "i3status-tztime.conf").write_text(I3STATUS_TZTIME)
    (directory / "i3status-time.conf").write_text(I3STATUS_TIME)
    (directory / "i3blocks.conf").write_text(I3BLOCKS_CONFIG)
    return {
        "stillclock": [native],
        REFERENCE: ["i3status", "-c", str(directory / "i3status-tztime.conf")],
        "i3status (time)": ["i3status", "-c", str(directory / "i3status-time.conf")],
        "i3blocks": ["i3blocks", "-c", str(directory / "i3blocks.conf")],
        "shell loop": ["sh", "-c", SHELL_LOOP],
    }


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


def binaries(name):
    """The files whose stripped size is the peer's own (dynamically linked: without its
    libraries)."""
    return {REFERENCE: ["i3status"], "i3status (time)": ["i3status"], "i3blocks": ["i3blocks"],
            "shell loop": ["sh", "sleep"]}[name]


def paths(name):
    return [shutil.which(command) for command in binaries(name)]
