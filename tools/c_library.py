"""Moving the locked C library: whether Debian 12 has a newer glibc that can be released, and
the rewrite of c-library.pin, the lock of c-library.packages.

  python3 -m tools c-library status                  exit 3 when a newer one can be released
  python3 -m tools c-library pin [GLIBC [LINUX]]     rewrite the lock (for GLIBC, set in the intent)
  python3 -m tools c-library update                  where one can be released: the lock rewritten
                                                     for it and every package at its next revision
  python3 -m tools c-library build [--unpinned] ARCH  build or take ARCH's (tools/c_library_build.py)

A newer version can be released only where every architecture has it, served by the archive
or built here from its source, and its whole source can be had: no binary goes out without
its source, and all of them hold the one C library. The rewrite fetches and hashes every
.deb, fetches the source and hashes its .dsc, and builds (tools/c_library_build.py) and hashes
what is built: nobody types a hash, and the change of the lock is one commit that says what
moved. The update is the whole way in one step, in a clean tree: the status, the rewrite, and
each package family's next revision (tools/revisions.py) with an entry naming the new glibc
and the CVEs that Debian's changelog of it names; any failure puts every file back.
"""
import dataclasses
import datetime
import functools
import os
import re
import sys
import tempfile

from tools import (CHECKOUT, ToolError, apt, architectures, build_root_lock as lock, c_library_build,
                   c_library_pin as pins, revisions, run, settings, sha256_of, sources)

RELEASABLE = 3


def newest(versions):
    return next(iter(apt.newest_first(versions)), None)


def newer(version, than):
    return apt.compare_versions(version, than) > 0


def headers_every_architecture_has(archive, headers, architectures):
    """The newest version of the kernel headers package HEADERS that the archive serves for
    every one of ARCHITECTURES, in Debian's order: one lock holds one version of them."""
    common = set.intersection(*(set(archive.versions(headers, arch)) for arch in architectures))
    if not common:
        raise ToolError(f"no {headers} version is there for every architecture")
    return newest(common)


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


def fetched_architectures(intent):
    """The architectures whose C library the archive is asked for: all but those always built."""
    return [arch for arch in intent.architectures if arch not in intent.built]


def releasable(next_step):
    """Prints, for each architecture, the locked version and the archive's newest; gives the
    newest version above the lock that can be released, or None, printing it with NEXT_STEP."""
    intent = pins.read_intent()
    pin = pins.read(intent=intent)
    fetched = fetched_architectures(intent)
    with lock.archive(fetched) as archive:
        served = {arch: archive.versions(intent.library[0], arch) for arch in fetched}

    @functools.cache
    def source_status(version):
        return "its source can be fetched" if sources.can_fetch("glibc", version) else "its source cannot be fetched"

    for arch, versions in served.items():
        if not versions:
            print(f"{arch}: pinned {pin.glibc}; the archive has no {intent.library[0]}:{arch}")
        elif newer(versions[0], pin.glibc):
            print(f"{arch}: pinned {pin.glibc}; newest {versions[0]}, newer, and {source_status(versions[0])}")
        else:
            print(f"{arch}: pinned {pin.glibc}; newest {versions[0]}, the pinned one is up to date")
    # The newest version above the pin that every architecture is served or can be built,
    # with its whole source.
    candidates = apt.newest_first({v for versions in served.values() for v in versions if newer(v, pin.glibc)})
    for version in candidates:
        how = plan(version, served, intent.built, buildable_architectures())
        if how and source_status(version) == "its source can be fetched":
            built = [arch for arch, way in how.items() if way == "built"]
            print(f"glibc {version} can be released for every architecture"
                  f"{' (' + ', '.join(built) + ' built from its source)' if built else ''}: {next_step}")
            return version
    print(f"nothing newer than glibc {pin.glibc} can be released for every architecture with its source")
    return None


def status():
    version = releasable("make c-library-update locks it and moves every package to its next revision "
                         "(docs/c-library.md)")
    return RELEASABLE if version else 0


def fetched_debs(archive, intent, architectures, linux, downloads):
    debs = []
    for arch in architectures:
        for package in (*intent.library, intent.headers):
            version = linux if package == intent.headers else intent.glibc
            path = archive.download(package, arch, version, downloads, f"cannot fetch {package}:{arch} {version}")
            debs.append(pins.PinnedDeb(arch, package, version, sha256_of(path), False, arch))
            os.remove(path)
    return debs


def built_debs(arch, intent, dsc_sha256, work):
    """The .debs that tools/c_library_build.py builds for ARCH from the source, unchecked, and
    the cross toolchain's kernel headers that its sysroot takes, at the archive's version."""
    glibc = intent.glibc
    try:
        folder = c_library_build.kept_or_built(arch, pins.Pin(settings.pin(), glibc, dsc_sha256, ()), intent.library)
    except ToolError as error:
        raise ToolError(f"cannot build the {arch} C library of glibc {glibc}: {error}") from error
    debs = [pins.PinnedDeb(arch, package, glibc, "", True, arch) for package in intent.library]
    debs = [dataclasses.replace(deb, sha256=sha256_of(os.path.join(folder, deb.file_name))) for deb in debs]
    own = apt.own_architecture()
    headers = intent.headers_of(arch, built=True)
    with lock.archive([own]) as archive:
        version = newest(archive.versions(headers, own))
        if not version:
            raise ToolError(f"the archive has no {headers}")
        path = archive.download(headers, "all", version, work, f"cannot fetch {headers} {version}")
    debs.append(pins.PinnedDeb(arch, headers, version, sha256_of(path), False, "all"))
    return debs


def repin(glibc=None, linux=None):
    """Rewrites the lock for the intent's glibc, or for GLIBC, which the intent then names:
    each architecture's .debs from the archive where it serves that version, else built here
    from its source."""
    named = pins.read_intent()
    intent = dataclasses.replace(named, glibc=glibc or named.glibc)
    glibc = intent.glibc
    fetched = fetched_architectures(intent)
    with tempfile.TemporaryDirectory() as work:
        with lock.archive(fetched) as archive:
            served = {arch: archive.versions(intent.library[0], arch) for arch in fetched}
            how = plan(glibc, served, intent.built, buildable_architectures())
            if how is None:
                lacking = [arch for arch in fetched if glibc not in served[arch]]
                raise ToolError(f"the archive has no {intent.library[0]} {glibc} for {', '.join(lacking)}, "
                                "and it cannot be built here for all of them")
            from_archive = [arch for arch in fetched if how[arch] == "served"]
            if from_archive and not linux:
                linux = headers_every_architecture_has(archive, intent.headers, from_archive)
            debs = fetched_debs(archive, intent, from_archive, linux, work)
        try:
            sources.fetch(os.path.join(work, "source"), [("glibc", glibc)])
        except ToolError as error:
            raise ToolError(f"the source of glibc {glibc} cannot be fetched, so no release could hold it ({error})") \
                from error
        dsc_sha256 = sources.dsc_sha256(os.path.join(work, "source"), "glibc", glibc)
        for arch in [arch for arch, way in how.items() if way == "built"]:
            debs += built_debs(arch, intent, dsc_sha256, work)
    pin = pins.Pin(settings.pin(), glibc, dsc_sha256, tuple(debs))
    fault = pins.fault_against(pin, intent)
    if fault:
        raise ToolError(f"the rewritten lock would not be the intent's ({fault})")
    pins.write(pin)
    if glibc != named.glibc:
        pins.set_glibc(named, glibc)
    built = [arch for arch, way in how.items() if way == "built"]
    print(f"c-library: {pin.path} now locks glibc {glibc}" + (f" and {intent.headers} {linux}" if linux else "") +
          (f"; {', '.join(built)} built from its source" if built else ""), file=sys.stderr)
    return 0


def uncommitted():
    """The checkout's files that differ from its commit, or that git does not know."""
    said = run(["git", "status", "--porcelain"], "git cannot say whether the tree is committed", cwd=CHECKOUT)
    return [line[3:] for line in said.splitlines()]


def fixed_cves(glibc, since):
    """The CVEs that Debian's changelog of glibc GLIBC names above the entry of SINCE, each once,
    in its order."""
    changes = sources.changes_since("glibc", glibc, since)
    return list(dict.fromkeys(re.findall(r"CVE-[0-9]{4}-[0-9]{4,}", changes)))


def update():
    """Where a newer glibc can be released: the lock rewritten for it and every package family
    at its next revision, in a tree that was committed; every file as it was where a step
    fails."""
    changed = uncommitted()
    if changed:
        raise ToolError(f"the tree has uncommitted changes ({', '.join(changed[:3])}"
                        f"{', ...' if len(changed) > 3 else ''}): commit or stash them, then run make c-library-update again")
    was = pins.read().glibc
    glibc = releasable("locking it")
    if not glibc:
        print("c-library: nothing to update; no file was changed")
        return 0
    files = [settings.pin_intent(), settings.pin(), *(os.path.join(CHECKOUT, f) for f in revisions.FILES)]
    kept = {}
    for path in files:
        with open(path, "rb") as file:
            kept[path] = file.read()
    try:
        repin(glibc)
        cves = fixed_cves(glibc, was)
        revision = revisions.rebuild(glibc, cves, datetime.datetime.now(datetime.timezone.utc))
    except BaseException:
        for path, content in kept.items():
            with open(path, "wb") as file:
                file.write(content)
        print("c-library: the update failed; every file is as it was", file=sys.stderr)
        raise
    print(f"c-library: glibc {glibc} locked{' (fixing ' + ', '.join(cves) + ')' if cves else ''}; "
          f"the packages are at {revision}. Next: make check, commit, then make release PUBLISHED=<the earlier release's dist>")
    return 0


def main(args):
    if args == ["status"]:
        return status()
    if args == ["update"]:
        return update()
    if 1 <= len(args) <= 3 and args[0] == "pin":
        return repin(*args[1:])
    if args[:1] == ["build"]:
        return c_library_build.main(args[1:])
    raise ToolError(__doc__.split("\n\n")[1].strip())
