"""The sysroot that a static build for one Debian architecture links against, and its record:
the only maker, reader and writer of both.

A sysroot holds the C library that the pin names, as Debian builds it for that architecture:
the pin's .debs (libc6-dev: headers, libc.a, start files; libc6: what the compiler's own
checks link dynamically; the kernel headers, constants only) fetched from the lock's suites
through an apt state of its own (each .deb checked against a signed index), or, for an
architecture that Debian 12's archive lacks (riscv64), libc6-dev and libc6 built from the
pinned source (tools/c_library_build.py), with the cross toolchain's kernel headers. Every
.deb is checked against the pin's SHA-256 and unpacked with dpkg-deb; nothing is installed,
and nothing here reads what the machine itself has installed.

The sysroot is CACHE/ARCH-GLIBC (CACHE: STILLCLOCK_SYSROOT_CACHE, else build/sysroots). One
that is there already is taken when every pinned .deb in it has the pinned SHA-256 and its
line in the record; otherwise it is refused, saying why, and made anew. The record, in
.stillclock-sysroot/, holds for each package a line "PACKAGE VERSION SOURCE SOURCE_VERSION
SHA256 HOW" (HOW: fetched or built) in packages, its md5sums as PACKAGE.md5sums and the .deb
itself in debs/.

  python3 -m tools sysroot ARCH...       make or take each, print its path

tools/notices.py and tools/sbom.py read the record through read_record() and
holder(), the package that holds a file of the sysroot.
"""
import glob
import os
import shutil
import sys
import tempfile
from dataclasses import dataclass

from tools import (ToolError, apt, build_root_lock as lock, c_library_build, c_library_pin as pins, md5_of, settings,
                   without_epoch)

RECORD = ".stillclock-sysroot"


@dataclass(frozen=True)
class Recorded:
    """A package's line of a sysroot's record."""
    package: str
    version: str
    source: str
    source_version: str
    sha256: str
    how: str

    def line(self):
        return f"{self.package} {self.version} {self.source} {self.source_version} {self.sha256} {self.how}\n"


def read_record(sysroot):
    """{package: Recorded} of the sysroot's record; empty where it has none."""
    try:
        with open(os.path.join(sysroot, RECORD, "packages"), encoding="utf-8") as file:
            return {words[0]: Recorded(*words) for words in (line.split() for line in file) if len(words) == 6}
    except FileNotFoundError:
        return {}


def kept_deb(sysroot, deb):
    """Where the record keeps a pinned .deb: debs/PACKAGE_VERSION.deb, with no epoch."""
    return os.path.join(sysroot, RECORD, "debs", f"{deb.package}_{without_epoch(deb.version)}.deb")


def check_whole(sysroot, debs):
    """Raises, naming what is wrong, unless each of DEBS is in the sysroot with its pinned
    SHA-256 and its line in the record."""
    record = read_record(sysroot)
    if not record:
        raise ToolError(f"{sysroot} has no record")
    for deb in debs:
        line = record.get(deb.package)
        if line is None or line.sha256 != deb.sha256:
            raise ToolError(f"the record of {sysroot} has no line for {deb.package} {deb.version}")
        deb.check(kept_deb(sysroot, deb))


def containing(path):
    """The sysroot that holds PATH, or None."""
    directory = os.path.dirname(os.path.abspath(path))
    while directory != "/":
        if os.path.isfile(os.path.join(directory, RECORD, "packages")):
            return directory
        directory = os.path.dirname(directory)
    return None


def holder(path):
    """The record's line of the package whose md5sums list PATH with its own MD5, or None."""
    sysroot = containing(path)
    if sysroot is None:
        return None
    entry = f"{md5_of(path)}  {os.path.relpath(os.path.realpath(path), os.path.realpath(sysroot))}"
    record = read_record(sysroot)
    for sums in sorted(glob.glob(os.path.join(sysroot, RECORD, "*.md5sums"))):
        with open(sums, encoding="utf-8", errors="surrogateescape") as file:
            if entry in file.read().splitlines():
                return record.get(os.path.basename(sums)[:-len(".md5sums")])
    return None


class _Making:
    """A sysroot being made, beside where it goes, until it is whole."""

    def __init__(self, sysroot, arch):
        self.arch = arch
        # A folder of its own: in the build root's pid namespace, two makers may share a pid.
        self.partial = tempfile.mkdtemp(prefix=os.path.basename(sysroot) + ".partial.", dir=os.path.dirname(sysroot))
        os.chmod(self.partial, 0o755)
        self.records = os.path.join(self.partial, RECORD)
        os.makedirs(os.path.join(self.records, "debs"))

    def unpack(self, deb_file, deb):
        """A copy of DEB_FILE into the record, checked against DEB, unpacked into the sysroot,
        with its line in the record."""
        kept = kept_deb(self.partial, deb)
        shutil.copyfile(deb_file, kept)
        deb.check(kept)
        if deb.package.endswith("-cross"):
            # A cross toolchain's package (linux-libc-dev-riscv64-cross) keeps its headers under
            # usr/TRIPLET/include; the sysroot keeps them under usr/include.
            with tempfile.TemporaryDirectory() as cross:
                apt.unpack_deb(kept, cross)
                for include in glob.glob(os.path.join(cross, "usr", "*", "include")):
                    shutil.copytree(include, os.path.join(self.partial, "usr", "include"), symlinks=True,
                                    dirs_exist_ok=True)
        else:
            apt.unpack_deb(kept, self.partial)
        with open(os.path.join(self.records, f"{deb.package}.md5sums"), "w", encoding="utf-8",
                  errors="surrogateescape") as file:
            file.write(apt.deb_md5sums(kept))
        # "Source: NAME" or, where the binary's version differs from its source's, "NAME (VERSION)".
        source = apt.deb_field(kept, "Source").split()
        source_name = source[0] if source else deb.package
        source_version = source[1].strip("()") if len(source) > 1 else deb.version
        with open(os.path.join(self.records, "packages"), "a", encoding="utf-8") as file:
            file.write(Recorded(deb.package, deb.version, source_name, source_version, deb.sha256, deb.how).line())

    def discard(self):
        shutil.rmtree(self.partial, ignore_errors=True)


def fetch_into(making, debs):
    # The architectures of the .debs, "all" being the machine's own, as apt reads it.
    own = apt.own_architecture()
    architectures = sorted({own if deb.deb_arch == "all" else deb.deb_arch for deb in debs})
    with lock.archive(architectures) as archive, \
            tempfile.TemporaryDirectory() as downloads:
        for deb in debs:
            what = f"cannot fetch {deb.package}:{deb.deb_arch} {deb.version} for the {making.arch} sysroot"
            making.unpack(archive.download(deb.package, deb.deb_arch, deb.version, downloads, what), deb)


def make(arch, pin=None):
    """The sysroot of ARCH, taken where it is kept and whole, else made; its path."""
    pin = pin or pins.read()
    if not pin.of(arch):
        raise ToolError(f"{pin.path} pins no C library for {arch}")
    cache = settings.sysroot_cache()
    os.makedirs(cache, exist_ok=True)
    sysroot = os.path.join(cache, f"{arch}-{pin.glibc}")
    refused = False
    if os.path.isdir(sysroot):
        try:
            check_whole(sysroot, pin.of(arch))
            return sysroot
        except ToolError as refusal:
            print(f"sysroot: {refusal}; {sysroot} is refused, and made anew", file=sys.stderr)
            refused = True
    making = _Making(sysroot, arch)
    try:
        if pin.built(arch):
            try:
                folder = c_library_build.kept_or_built(arch, pin)
            except ToolError as error:
                raise ToolError(f"cannot build the C library of the {arch} sysroot: {error}") from error
            for deb in pin.built(arch):
                making.unpack(os.path.join(folder, deb.file_name), deb)
        if pin.fetched(arch):
            fetch_into(making, pin.fetched(arch))
        if refused:
            shutil.rmtree(sysroot, ignore_errors=True)
        try:
            os.rename(making.partial, sysroot)
        except OSError:
            # Another maker of the same sysroot (two trees configured at once) was first:
            # its sysroot is taken where it is whole.
            check_whole(sysroot, pin.of(arch))
    finally:
        making.discard()
    return sysroot


def main(args):
    if not args:
        raise ToolError(__doc__.split("\n\n")[-1].strip())
    pin = pins.read()
    for arch in args:
        print(make(arch, pin), flush=True)
    return 0
