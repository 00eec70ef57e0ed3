"""The build root's intent (build-root.packages) and its lock (build-root.lock).

The intent says what the project wants in its build root: the suites, the packages that
shape the release bytes ("locked") and the tests' and tools' ("floating"). The lock says,
for each locked package, the version and SHA-256 that the archive served when it was last
rewritten. Both are read here, and the lock is written here, nowhere else. The suites are
the project's archive (archive()), which the C library comes from too.
"""
import os
from dataclasses import dataclass

from tools import CHECKOUT, ToolError, apt, worded_lines

INTENT = os.path.join(CHECKOUT, "build-root.packages")
LOCK = os.path.join(CHECKOUT, "build-root.lock")

LOCK_HEADER = """\
# The version and SHA-256 of each package in the build root that shapes the release bytes,
# as the suites served them: "package NAME VERSION SHA256". Written by
# `make build-root-lock` from build-root.packages; not edited by hand.
"""


@dataclass(frozen=True)
class Intent:
    suites: tuple
    locked: tuple
    floating: tuple


@dataclass(frozen=True)
class Lock:
    suites: tuple
    packages: dict  # name: (version, sha256)


def read_intent(path=INTENT):
    found = {"suite": [], "locked": [], "floating": []}
    for number, (kind, *names) in worded_lines(path):
        if kind not in found or not names:
            raise ToolError(f"{os.path.basename(path)}:{number}: not a suite, locked or floating line")
        found[kind] += names
    if not found["suite"] or not found["locked"]:
        raise ToolError(f"{os.path.basename(path)} names no suite or no locked package")
    return Intent(tuple(found["suite"]), tuple(found["locked"]), tuple(found["floating"]))


def archive(architectures=("amd64",), types=("deb",)):
    """The project's archive: the suites that build-root.packages names, from which the build
    root, the C library's .debs and its source all come, read through an apt state of its own
    for ARCHITECTURES (the first apt's own) and the index TYPES."""
    return apt.ArchiveState(read_intent().suites, architectures, types)


def read_lock(intent, path=LOCK):
    """The lock, refused unless it is the one for INTENT (its suites and locked names)."""
    suites, packages = [], {}
    for number, words in worded_lines(path):
        if words[0] == "suite" and len(words) == 2:
            suites.append(words[1])
        elif words[0] == "package" and len(words) == 4 and len(words[3]) == 64:
            packages[words[1]] = (words[2], words[3])
        else:
            raise ToolError(f"{os.path.basename(path)}:{number}: not a suite or package line")
    if tuple(suites) != intent.suites or set(packages) != set(intent.locked):
        raise ToolError(f"{os.path.basename(path)} is not the lock of build-root.packages: "
                        "make build-root-lock rewrites it")
    return Lock(tuple(suites), packages)


def write_lock(suites, packages, path=LOCK):
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write(LOCK_HEADER + "\n")
        file.writelines(f"suite {suite}\n" for suite in suites)
        file.writelines(f"package {name} {version} {sha256}\n"
                        for name, (version, sha256) in sorted(packages.items()))
    os.replace(path + ".new", path)
