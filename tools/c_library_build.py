"""The C library built here: the .debs of the locked glibc for an architecture that the lock
builds (its "build" lines), made from Debian's own source package (fetched by
tools/sources.py and checked against the pinned .dsc SHA-256) by Debian's own rules,
cross-compiled with Debian 12's cross toolchain for that architecture. This is how riscv64
gets the same patched glibc as the other architectures: Debian 12 has no riscv64 archive to
fetch it from. Nothing is installed; the machine's dpkg state stays as it was.

  python3 -m tools c-library build [--unpinned] ARCH   build or take it, print its folder

The build takes about eight minutes on two cores, so its .debs are kept in CACHE/ARCH-GLIBC-KEY
(CACHE: STILLCLOCK_C_LIBRARY_CACHE, else $XDG_CACHE_HOME/stillclock/c-library, else
~/.cache/stillclock/c-library, else build/c-library where there is no home to write to),
which outlives make clean and a new clone. KEY is a hash of what the bytes depend on: the
.dsc's SHA-256, the packages kept, the versions of the cross gcc, binutils and kernel headers,
and this module.
A kept folder whose .debs have the pinned SHA-256 is taken at once. Each built .deb must have
the SHA-256 that the pin gives it; where it has other bytes, the build stops, naming the
package and both hashes. A build that failed so, or whose dpkg-buildpackage failed, leaves
CACHE/ARCH-GLIBC-KEY.failed.log, and is not tried again under that key until the log is
removed: each run after it would spend another ten minutes on the same failure. One line on
standard error per stage, with the time it took, since the build is long. --unpinned builds
the intent's packages without checking them against the lock (tools/c_library.py, which then
hashes them).
"""
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time

from tools import (CHECKOUT, ToolError, apt, architectures, c_library_pin as pins, run_logged, settings, sha256_of,
                   show_tail, sources, without_epoch)

# What the build runs that a machine may lack, named before it starts, where it would fail
# minutes in (and be kept as failed).
NEEDED = ("dpkg-buildpackage", "dh", "quilt", "autoconf", "gawk", "bison", "gperf", "msgfmt", "rdfind", "symlinks",
          "python3")
# Whatever the caller's build environment says (a package build's DEB_* variables, which
# dpkg-architecture and dpkg-buildpackage would take, its flags, make's jobserver, and the
# SOURCE_DATE_EPOCH of stillclock's own commit, which make exports and dpkg-buildpackage would
# take over glibc's changelog) stays out: the bytes must not depend on it.
CALLERS_BUILD = re.compile(r"DEB_[A-Z_]*|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|MAKEFLAGS|MFLAGS|MAKELEVEL|SOURCE_DATE_EPOCH")


def cache_folder():
    given = settings.c_library_cache()
    if given:
        return given
    folder = os.path.abspath(os.path.join(settings.project_cache(), "c-library"))
    try:
        os.makedirs(folder, exist_ok=True)
        if os.access(folder, os.W_OK):
            return folder
    except OSError:
        pass
    return os.path.join(CHECKOUT, "build", "c-library")


def cross_toolchain(arch):
    """"PACKAGE VERSION" lines of the cross toolchain that builds ARCH's C library."""
    triplet = next((row["triplet"] for row in architectures.rows() if row["debian"] == arch), None)
    if not triplet:
        raise ToolError(f"{arch} is not in architectures.json")
    lines = ""
    for package in (f"gcc-12-{triplet}", f"binutils-{triplet}", f"linux-libc-dev-{arch}-cross"):
        version = apt.installed_version(package)
        if not version:
            raise ToolError(f"{package} is not installed here (the build root holds it)")
        lines += f"{package} {version}\n"
    return triplet, lines


def key(pin, packages, toolchain):
    """What the kept .debs depend on besides the source: which they are, the cross toolchain
    and this module."""
    said = (f"glibc {pin.glibc} {pin.dsc_sha256}\npackages {' '.join(sorted(packages))}\n{toolchain}"
            f"script {sha256_of(__file__)}\n")
    return hashlib.sha256(said.encode()).hexdigest()[:16]


class Stages:
    """Progress on standard error, a line a stage, with the time it took."""

    def __init__(self, arch, glibc):
        self.prefix, self.started = f"c-library: {arch} glibc {glibc}: ", time.monotonic()

    def say(self, what, timed=True):
        now = time.monotonic()
        print(f"{self.prefix}{what}" + (f" ({now - self.started:.0f} s)" if timed else ""), file=sys.stderr, flush=True)
        self.started = now

    def progress(self, seconds, line):
        """How far a long stage is, which goes on: its own time is not reset."""
        print(f"{self.prefix}still building, {seconds / 60:.1f} min in; at: {line}", file=sys.stderr, flush=True)


def built_here(pin, arch, packages, kept, triplet, work, checked):
    """Builds ARCH's .debs of PACKAGES from the locked source in WORK, CHECKED against the lock
    or not; the folder that holds them. A failed build is kept as KEPT.failed.log."""
    stages = Stages(arch, pin.glibc)
    sources.fetch(os.path.join(work, "source"), [("glibc", pin.glibc)])
    dsc = os.path.join(work, "source", sources.dsc_name("glibc", pin.glibc))
    found = sha256_of(dsc)
    if found != pin.dsc_sha256:
        raise ToolError(f"{os.path.basename(dsc)} is not the pinned one (SHA-256 {found}, pinned {pin.dsc_sha256})")
    stages.say("fetched its source")
    tree = os.path.join(work, "glibc")
    sources.unpack(dsc, tree)
    stages.say("unpacked it")
    log = os.path.join(work, "build.log")
    stages.say(f"building with Debian's rules and the {triplet} cross toolchain (about eight minutes on two "
               f"cores, three on fifteen; log: {log})", timed=False)
    # Debian's cross build of the libc6 and libc6-dev packages alone: no multilib, no tests,
    # no udebs. -d: ARCH's build dependencies cannot be installed on Debian 12, where the
    # cross toolchain stands in for them. The locales-all step, which a cross build never
    # packages, is marked done (the rules only take an absolute path for it). The locale and
    # time zone are fixed.
    os.makedirs(os.path.join(tree, "stamp-dir"))
    env = {name: value for name, value in os.environ.items() if not CALLERS_BUILD.fullmatch(name)}
    env.update(DEB_BUILD_PROFILES="nobiarch nocheck stage2 cross noudeb",
               DEB_BUILD_OPTIONS=f"nocheck parallel={len(os.sched_getaffinity(0))}", LC_ALL="C", TZ="UTC")
    try:
        run_logged(["dpkg-buildpackage", f"--rules-file=debian/rules -o {tree}/stamp-dir/build_locales-all",
                    "-a", arch, "-B", "-d", "-uc", "-us"], log,
                   f"the {arch} glibc build failed; its log is {kept}.failed.log", cwd=tree, env=env,
                   say=stages.progress)
    except ToolError:
        shutil.copyfile(log, f"{kept}.failed.log")
        raise
    stages.say("built it")
    debs = os.path.join(work, "debs")
    os.mkdir(debs)
    for package in packages:
        name = f"{package}_{without_epoch(pin.glibc)}_{arch}.deb"
        os.replace(os.path.join(work, name), os.path.join(debs, name))
    if checked:
        try:
            check(pin, arch, debs)
        except ToolError as refusal:
            with open(f"{kept}.failed.log", "w", encoding="utf-8") as failed, open(log, encoding="utf-8") as file:
                failed.write(file.read() + f"{refusal}\n")
            raise
        stages.say(f"checked its .debs against {pin.path}")
    return debs


def check(pin, arch, folder):
    """Raises unless each .deb that the pin builds for ARCH is in FOLDER with its SHA-256."""
    for deb in pin.built(arch):
        deb.check(os.path.join(folder, deb.file_name), as_built=True)


def _stopped(number, _frame):
    raise SystemExit(128 + number)


def kept_or_built(arch, pin, unchecked=None):
    """The folder of ARCH's C library .debs: kept, or built now, checked against the lock's
    "build" lines for ARCH, which it must have; or, given the packages UNCHECKED, those,
    where PIN need only name the source."""
    checked = unchecked is None
    if checked and not pin.built(arch):
        raise ToolError(f"{pin.path} builds no C library for {arch}")
    packages = tuple(deb.package for deb in pin.built(arch)) if checked else tuple(unchecked)
    triplet, toolchain = cross_toolchain(arch)
    cache = cache_folder()
    os.makedirs(cache, exist_ok=True)
    kept = os.path.join(cache, f"{arch}-{pin.glibc}-{key(pin, packages, toolchain)}")
    if checked and os.path.isdir(kept):
        try:
            check(pin, arch, kept)
            return kept
        except ToolError:
            print(f"c-library: {kept} does not hold the pinned .debs; building them again", file=sys.stderr)
    if os.path.exists(f"{kept}.failed.log"):
        show_tail(f"{kept}.failed.log", 5)
        raise ToolError(f"the {arch} glibc build failed before with the same source, toolchain and script; "
                        f"its log is {kept}.failed.log (remove it to try again)")
    missing = [command for command in NEEDED if not shutil.which(command)]
    if missing:
        raise ToolError(f"the {arch} glibc build needs {' '.join(missing)} (the build root holds them)")
    # The build takes its time in a folder beside the cache (about 1.5 GB while it runs), which
    # goes with it however it ends, a hang-up or a termination too.
    for number in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, _stopped)
    work = tempfile.mkdtemp(prefix=f"{os.path.basename(kept)}.partial.", dir=cache)
    try:
        debs = built_here(pin, arch, packages, kept, triplet, work, checked)
        with open(os.path.join(debs, "toolchain"), "w", encoding="utf-8") as file:
            file.write(toolchain)
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(debs, kept)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return kept


def main(args):
    unpinned = args[:1] == ["--unpinned"]
    args = args[1:] if unpinned else args
    if len(args) != 1:
        raise ToolError("usage: python3 -m tools c-library build [--unpinned] ARCH")
    if unpinned:
        print(kept_or_built(args[0], pins.source_of(), pins.read_intent().library))
    else:
        print(kept_or_built(args[0], pins.read()))
    return 0
