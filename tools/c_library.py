"""Moving the pinned C library: whether Debian 12 has a newer glibc that can be released, and
the rewrite of c-library.pin for one.

  python3 -m tools c-library status                  exit 3 when a newer one can be released
  python3 -m tools c-library pin GLIBC [LINUX]       rewrite c-library.pin for it
  python3 -m tools c-library build [--unpinned] ARCH  build or take ARCH's (tools/glibc_build.py)

A newer version can be released only where every architecture that the pin fetches has it
and its whole source can be had: no binary goes out without its source, and all of them hold
the one C library (riscv64's is built from that source). The rewrite fetches and hashes
every .deb, fetches the source and hashes its .dsc, and builds (tools/glibc_build.py) and
hashes what the pin builds: nobody types a hash, and the change of the pin is one commit
that says what moved.
"""
import dataclasses
import functools
import os
import sys
import tempfile

from tools import ToolError, apt, architectures, glibc_build, lock, pin as pins, sources

# What a sysroot is made of: the C library's development files, the library itself (which
# the compiler's own checks link dynamically), and the kernel headers.
FETCHED = ("libc6-dev", "libc6", "linux-libc-dev")
RELEASABLE = 3


def newest(versions):
    return next(iter(apt.newest_first(versions)), None)


def newer(version, than):
    return apt.compare_versions(version, than) > 0


def buildable_architectures():
    """The architectures whose C library can be built here from its source: those that Debian's
    cross toolchains build for (the architectures table's cross rows, whose toolchains the
    build root holds)."""
    return [row["debian"] for row in architectures.rows() if row["triplet"]]


def plan(version, served, built, buildable):
    """How each architecture would get glibc VERSION: {arch: "served" or "built"}, or None
    where one could get it neither way."""
    how = {}
    for arch, versions in served.items():
        how[arch] = "served" if version in versions else "built" if arch in buildable else None
    how.update({arch: "built" for arch in built})
    return None if None in how.values() else how


def status():
    pin = pins.read()
    fetched = pin.archive_architectures()
    with apt.ArchiveState(lock.read_intent().suites, fetched) as archive:
        served = {arch: archive.versions("libc6-dev", arch) for arch in fetched}

    @functools.cache
    def source_status(version):
        return "its source can be fetched" if sources.can_fetch("glibc", version) else "its source cannot be fetched"

    for arch, versions in served.items():
        if not versions:
            print(f"{arch}: pinned {pin.glibc}; the archive has no libc6-dev:{arch}")
        elif newer(versions[0], pin.glibc):
            print(f"{arch}: pinned {pin.glibc}; newest {versions[0]}, newer, and {source_status(versions[0])}")
        else:
            print(f"{arch}: pinned {pin.glibc}; newest {versions[0]}, the pinned one is up to date")
    # The newest version above the pin that every architecture is served or can be built,
    # with its whole source.
    candidates = apt.newest_first({v for versions in served.values() for v in versions if newer(v, pin.glibc)})
    for version in candidates:
        how = plan(version, served, pin.built_architectures(), buildable_architectures())
        if how and source_status(version) == "its source can be fetched":
            built = [arch for arch, way in how.items() if way == "built"]
            print(f"glibc {version} can be released for every architecture"
                  f"{' (' + ', '.join(built) + ' built from its source)' if built else ''}: "
                  f"make c-library-pin GLIBC={version}, then a security rebuild (docs/c-library.md)")
            return RELEASABLE
    print(f"nothing newer than glibc {pin.glibc} can be released for every architecture with its source")
    return 0


def fetched_debs(archive, architectures, glibc, linux, downloads):
    debs = []
    for arch in architectures:
        for package in FETCHED:
            version = linux if package == "linux-libc-dev" else glibc
            path = archive.download(package, arch, version, downloads, f"cannot fetch {package}:{arch} {version}")
            debs.append(pins.PinnedDeb(arch, package, version, pins.sha256_of(path), False, arch))
            os.remove(path)
    return debs


def built_debs(arch, glibc, dsc_sha256, work):
    """The .debs that tools/glibc_build.py builds for ARCH from the source, unchecked, and
    the cross toolchain's kernel headers that its sysroot takes, at the archive's version."""
    try:
        folder = glibc_build.kept_or_built(arch, pins.Pin(pins.pin_path(), glibc, dsc_sha256, ()), checked=False)
    except ToolError as error:
        raise ToolError(f"cannot build the {arch} C library of glibc {glibc}: {error}") from error
    debs = [pins.PinnedDeb(arch, package, glibc, "", True, arch) for package in glibc_build.BUILT]
    debs = [dataclasses.replace(deb, sha256=pins.sha256_of(os.path.join(folder, deb.file_name))) for deb in debs]
    own = apt.own_architecture()
    headers = f"linux-libc-dev-{arch}-cross"
    with apt.ArchiveState(lock.read_intent().suites, [own]) as archive:
        version = newest(archive.versions(headers, own))
        if not version:
            raise ToolError(f"the archive has no {headers}")
        path = archive.download(headers, "all", version, work, f"cannot fetch {headers} {version}")
    debs.append(pins.PinnedDeb(arch, headers, version, pins.sha256_of(path), False, "all"))
    return debs


def repin(glibc, linux=None):
    """Rewrites the pin for GLIBC: each architecture's .debs from the archive where it serves
    that version, else built here from its source."""
    pin = pins.read()
    fetched = pin.archive_architectures()
    with tempfile.TemporaryDirectory() as work:
        with apt.ArchiveState(lock.read_intent().suites, fetched) as archive:
            served = {arch: archive.versions("libc6-dev", arch) for arch in fetched}
            how = plan(glibc, served, pin.built_architectures(), buildable_architectures())
            if how is None:
                lacking = [arch for arch in fetched if glibc not in served[arch]]
                raise ToolError(f"the archive has no libc6-dev {glibc} for {', '.join(lacking)}, "
                                "and it cannot be built here for all of them")
            from_archive = [arch for arch in fetched if how[arch] == "served"]
            if from_archive and not linux:
                # The newest kernel headers that every architecture fetched has.
                linux = newest(set.intersection(*(set(archive.versions("linux-libc-dev", a)) for a in from_archive)))
                if not linux:
                    raise ToolError("no linux-libc-dev version is there for every architecture")
            debs = fetched_debs(archive, from_archive, glibc, linux, work)
        try:
            sources.fetch(os.path.join(work, "source"), [("glibc", glibc)])
        except ToolError as error:
            raise ToolError(f"the source of glibc {glibc} cannot be fetched, so no release could hold it ({error})") \
                from error
        dsc_sha256 = sources.dsc_sha256(os.path.join(work, "source"), "glibc", glibc)
        for arch in [arch for arch, way in how.items() if way == "built"]:
            debs += built_debs(arch, glibc, dsc_sha256, work)
    pins.write(pins.Pin(pin.path, glibc, dsc_sha256, tuple(debs)))
    built = [arch for arch, way in how.items() if way == "built"]
    print(f"c-library: {pin.path} now pins glibc {glibc}" + (f" and linux-libc-dev {linux}" if linux else "") +
          (f"; {', '.join(built)} built from its source" if built else ""), file=sys.stderr)
    return 0


def main(args):
    if args == ["status"]:
        return status()
    if len(args) in (2, 3) and args[0] == "pin":
        return repin(*args[1:])
    if args[:1] == ["build"]:
        return glibc_build.main(args[1:])
    raise ToolError(__doc__.split("\n\n")[1].strip())
