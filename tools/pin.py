"""c-library.pin: the C library that every static release binary links, and its only reader
and writer.

It names the Debian source version of glibc with the SHA-256 of its .dsc, and for each
architecture the .debs its sysroot is made from: "package ARCH NAME VERSION SHA256
[DEB_ARCH]" lines are fetched from Debian's archive (DEB_ARCH: the .deb's own architecture,
ARCH unless given, as "all"), "build ARCH NAME VERSION SHA256" lines are built here from the
pinned source. STILLCLOCK_PIN names another pin file (the tests').

`python3 -m tools pin QUERY` answers the shell tools and tests:
  path | glibc | dsc | archive-architectures | built-architectures
  fetched ARCH        NAME VERSION SHA256 DEB_ARCH, a line each
  built ARCH          NAME VERSION SHA256, a line each
  how ARCH SHA256     "fetched" or "built": how the pin has that .deb (fails where it has not)
  check-built ARCH FOLDER   each built .deb of ARCH in FOLDER has its pinned SHA-256
"""
import hashlib
import os
from dataclasses import dataclass

from tools import ToolError

CHECKOUT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def pin_path():
    return os.environ.get("STILLCLOCK_PIN") or os.path.join(CHECKOUT, "c-library.pin")


def without_epoch(version):
    return version.split(":", 1)[1] if ":" in version else version


def sha256_of(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return None
    return digest.hexdigest()


@dataclass(frozen=True)
class PinnedDeb:
    arch: str
    package: str
    version: str
    sha256: str
    built: bool
    deb_arch: str

    @property
    def how(self):
        return "built" if self.built else "fetched"

    @property
    def file_name(self):
        return f"{self.package}_{without_epoch(self.version)}_{self.deb_arch}.deb"

    def check(self, path, as_built=False):
        """Raises unless the .deb at PATH has the pinned SHA-256, naming it and both hashes."""
        found = sha256_of(path)
        if found != self.sha256:
            raise ToolError(f"{os.path.basename(path)} {'as built here ' if as_built else ''}is not the pinned "
                            f"{self.package}:{self.arch} {self.version} (SHA-256 {found or 'none'}, pinned {self.sha256})")


@dataclass(frozen=True)
class Pin:
    path: str
    glibc: str
    dsc_sha256: str
    debs: tuple

    def of(self, arch):
        return [deb for deb in self.debs if deb.arch == arch]

    def fetched(self, arch):
        return [deb for deb in self.of(arch) if not deb.built]

    def built(self, arch):
        return [deb for deb in self.of(arch) if deb.built]

    def _architectures(self, built):
        found = []
        for deb in self.debs:
            if deb.built == built and deb.package == "libc6-dev" and deb.arch not in found:
                found.append(deb.arch)
        return found

    def archive_architectures(self):
        """The architectures whose C library Debian's archive serves."""
        return self._architectures(built=False)

    def built_architectures(self):
        """The architectures whose C library is built here from the pinned source."""
        return self._architectures(built=True)


def read(path=None):
    path = path or pin_path()
    name = os.path.basename(path)
    glibc, dsc_sha256, debs = "", "", []
    try:
        with open(path, encoding="utf-8") as file:
            lines = list(enumerate(file, 1))
    except OSError as error:
        raise ToolError(f"cannot read {path}: {error.strerror}") from error
    for number, line in lines:
        words = line.split("#", 1)[0].split()
        if not words:
            continue
        if words[0] == "glibc" and len(words) in (2, 3):
            glibc, dsc_sha256 = words[1], (words[2] if len(words) == 3 else "")
        elif words[0] == "package" and len(words) in (5, 6):
            arch = words[1]
            debs.append(PinnedDeb(arch, words[2], words[3], words[4], False, words[5] if len(words) == 6 else arch))
        elif words[0] == "build" and len(words) == 5:
            debs.append(PinnedDeb(words[1], words[2], words[3], words[4], True, words[1]))
        else:
            raise ToolError(f"{name}:{number}: not a glibc, package or build line")
    if not glibc:
        raise ToolError(f"{path} names no glibc version")
    return Pin(path, glibc, dsc_sha256, tuple(debs))


def opening_comment(path):
    """The pin's opening comment, which a rewrite keeps."""
    kept = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            if not line.startswith("#"):
                break
            kept.append(line)
    return "".join(kept)


def write(pin, header=None):
    """Writes PIN to its path, under HEADER, or the opening comment that the file has."""
    lines = [header if header is not None else opening_comment(pin.path), "\n", f"glibc {pin.glibc} {pin.dsc_sha256}\n", "\n"]
    for deb in pin.debs:
        if deb.built:
            lines.append(f"build {deb.arch} {deb.package} {deb.version} {deb.sha256}\n")
        else:
            tail = "" if deb.deb_arch == deb.arch else f" {deb.deb_arch}"
            lines.append(f"package {deb.arch} {deb.package} {deb.version} {deb.sha256}{tail}\n")
    with open(pin.path + ".new", "w", encoding="utf-8") as file:
        file.writelines(lines)
    os.replace(pin.path + ".new", pin.path)


def main(args):
    pin = read()
    query, rest = (args[0], args[1:]) if args else ("", [])
    if query == "path" and not rest:
        print(pin.path)
    elif query == "glibc" and not rest:
        print(pin.glibc)
    elif query == "dsc" and not rest:
        if not pin.dsc_sha256:
            raise ToolError(f"{pin.path} names no .dsc SHA-256 for glibc {pin.glibc}")
        print(pin.dsc_sha256)
    elif query in ("archive-architectures", "built-architectures") and not rest:
        for arch in (pin.archive_architectures() if query.startswith("archive") else pin.built_architectures()):
            print(arch)
    elif query == "fetched" and len(rest) == 1:
        for deb in pin.fetched(rest[0]):
            print(deb.package, deb.version, deb.sha256, deb.deb_arch)
    elif query == "built" and len(rest) == 1:
        for deb in pin.built(rest[0]):
            print(deb.package, deb.version, deb.sha256)
    elif query == "how" and len(rest) == 2:
        found = [deb for deb in pin.of(rest[0]) if deb.sha256 == rest[1]]
        if not found:
            raise ToolError(f"{pin.path} pins no {rest[0]} .deb with SHA-256 {rest[1]}")
        print(found[0].how)
    elif query == "check-built" and len(rest) == 2:
        for deb in pin.built(rest[0]):
            deb.check(os.path.join(rest[1], deb.file_name), as_built=True)
    else:
        raise ToolError(__doc__.split("\n\n")[-1].strip())
    return 0
