"""The C library that every static release binary links: its intent (c-library.packages) and
its lock (c-library.pin), and their only reader and writer.

The intent says what the project wants: the Debian source version of glibc ("glibc"), the
packages of the C library that a sysroot takes ("library"), the kernel headers beside them
("headers"), and the architectures whose C library is always built here from the source,
since Debian's archive has none for them ("built"). The architectures are architectures.json's.

The lock says how each architecture's .debs are had, and with which bytes: the SHA-256 of the
source's .dsc ("glibc VERSION SHA256"), and a line a .deb, "package ARCH NAME VERSION SHA256
[DEB_ARCH]" fetched from Debian's archive (DEB_ARCH: the .deb's own architecture, ARCH unless
given, as "all") or "build ARCH NAME VERSION SHA256" built here from the locked source. An
architecture is built where the intent says so, or where the archive did not serve the
version when the lock was written; a built one takes the cross toolchain's kernel headers
(HEADERS-ARCH-cross). A lock is only taken as the lock of the intent, all of it; `make
c-library-pin` rewrites it (tools/c_library.py). STILLCLOCK_PIN and STILLCLOCK_PIN_INTENT
name other files (the tests').

`python3 -m tools pin QUERY` answers the shell tools and tests:
  glibc | dsc | built-architectures
  how ARCH SHA256     "fetched" or "built": how the lock has that .deb (fails where it has not)
"""
import dataclasses
import os
import re
from dataclasses import dataclass

from tools import ToolError, architectures, replace_file, settings, sha256_of, without_epoch, worded_lines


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
class Intent:
    path: str
    glibc: str
    library: tuple
    headers: str
    built: tuple
    architectures: tuple

    def headers_of(self, arch, built):
        """The kernel headers package of ARCH's sysroot: the cross toolchain's where its C
        library is built here, else the archive's."""
        return f"{self.headers}-{arch}-cross" if built else self.headers


def read_intent(path=None):
    path = path or settings.pin_intent()
    found = {"glibc": [], "library": [], "headers": [], "built": []}
    for number, (kind, *words) in worded_lines(path):
        if kind not in found or not words:
            raise ToolError(f"{os.path.basename(path)}:{number}: not a glibc, library, headers or built line")
        found[kind] += words
    if len(found["glibc"]) != 1 or not found["library"] or len(found["headers"]) != 1:
        raise ToolError(f"{os.path.basename(path)} names not one glibc version, the library's packages and "
                        "one headers package")
    names = [row["debian"] for row in architectures.rows()]
    unknown = [arch for arch in found["built"] if arch not in names]
    if unknown:
        raise ToolError(f"{os.path.basename(path)} builds {' '.join(unknown)}, which architectures.json has not")
    return Intent(path, found["glibc"][0], tuple(found["library"]), found["headers"][0], tuple(found["built"]),
                  tuple(names))


def set_glibc(intent, version):
    """Rewrites the intent's glibc line for VERSION, its comments kept; the intent it is now."""
    with open(intent.path, encoding="utf-8") as file:
        text = file.read()
    replace_file(intent.path, re.sub(r"(?m)^glibc .*$", f"glibc {version}", text, count=1))
    return dataclasses.replace(intent, glibc=version)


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

    def built_architectures(self):
        """The architectures whose C library is built here from the locked source."""
        return list(dict.fromkeys(deb.arch for deb in self.debs if deb.built))


def fault_against(pin, intent):
    """What keeps PIN from being the lock of INTENT, or None: each architecture must have the
    library's packages, all fetched or all built (built where the intent says so), and its
    kernel headers, at the intent's glibc version."""
    if pin.glibc != intent.glibc:
        return f"it locks glibc {pin.glibc}, not {intent.glibc}"
    pinned = list(dict.fromkeys(deb.arch for deb in pin.debs))
    if sorted(pinned) != sorted(intent.architectures):
        return f"it locks {' '.join(pinned) or 'no architecture'}, not {' '.join(intent.architectures)}"
    for arch in intent.architectures:
        built = bool(pin.built(arch))
        if arch in intent.built and not built:
            return f"it fetches the {arch} C library, which is built here"
        wanted = sorted([(package, built) for package in intent.library] + [(intent.headers_of(arch, built), False)])
        if sorted((deb.package, deb.built) for deb in pin.of(arch)) != wanted:
            return (f"its {arch} lines are not {', '.join(package for package, _ in wanted)}"
                    f" ({'built' if built else 'fetched'})")
        if any(deb.package in intent.library and deb.version != pin.glibc for deb in pin.of(arch)):
            return f"its {arch} C library is not at glibc {pin.glibc}"
    return None


def read(path=None, intent=None):
    """The lock, refused unless it is the lock of the intent (INTENT, else the one read)."""
    pin = _parsed(path or settings.pin())
    intent = intent or read_intent()
    fault = fault_against(pin, intent)
    if fault:
        raise ToolError(f"{os.path.basename(pin.path)} is not the lock of {os.path.basename(intent.path)} ({fault}): "
                        "make c-library-pin rewrites it")
    return pin


def source_of(path=None):
    """The locked source alone (its version and .dsc SHA-256), for a build of .debs that the
    lock does not hold yet."""
    pin = _parsed(path or settings.pin())
    return dataclasses.replace(pin, debs=())


def _parsed(path):
    name = os.path.basename(path)
    glibc, dsc_sha256, debs = "", "", []
    for number, words in worded_lines(path):
        if words[0] == "glibc" and len(words) in (2, 3):
            if glibc:
                raise ToolError(f"{name}:{number}: a second glibc line")
            glibc, dsc_sha256 = words[1], (words[2] if len(words) == 3 else "")
        # The sixth word, where it stands, is the .deb's own architecture: "all" is the only
        # one that differs from the line's.
        elif words[0] == "package" and (len(words) == 5 or len(words) == 6 and words[5] == "all"):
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
    """The lock's opening comment, which a rewrite keeps."""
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
    replace_file(pin.path, "".join(lines))


def main(args):
    pin = read()
    query, rest = (args[0], args[1:]) if args else ("", [])
    if query == "glibc" and not rest:
        print(pin.glibc)
    elif query == "dsc" and not rest:
        if not pin.dsc_sha256:
            raise ToolError(f"{pin.path} names no .dsc SHA-256 for glibc {pin.glibc}")
        print(pin.dsc_sha256)
    elif query == "built-architectures" and not rest:
        for arch in pin.built_architectures():
            print(arch)
    elif query == "how" and len(rest) == 2:
        found = [deb for deb in pin.of(rest[0]) if deb.sha256 == rest[1]]
        if not found:
            raise ToolError(f"{pin.path} pins no {rest[0]} .deb with SHA-256 {rest[1]}")
        print(found[0].how)
    else:
        raise ToolError(__doc__.split("\n\n")[-1].strip())
    return 0
