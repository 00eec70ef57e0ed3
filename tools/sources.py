"""Debian source packages: fetched from the archive, kept, checked against their .dsc; the
only reader of a .dsc.

A source package is its .dsc and the files it lists. They come from the build root's suites
through an apt state of the tools' own (deb-src indexes), so the machine's apt configuration
stays as it was. What was fetched is kept in STILLCLOCK_SOURCE_CACHE (build/sources by
default), locked while a fetch runs, and checked against its .dsc when taken from there.

  python3 -m tools sources OUT_DIR SOURCE=VERSION...   put each into OUT_DIR
  python3 -m tools sources listed DSC                  the files a .dsc lists, a line each
"""
import fcntl
import os
import re
import shutil
import tarfile
import tempfile

from tools import ToolError, apt, build_root_lock as lock, run, settings, sha256_of, without_epoch


def listed(dsc):
    """{file name: sha256} of the files the .dsc lists in its Checksums-Sha256 field."""
    try:
        with open(dsc, encoding="utf-8", errors="replace") as file:
            text = file.read()
    except OSError:
        return {}
    field = re.search(r"^Checksums-Sha256:[^\n]*\n((?:[ \t][^\n]*\n?)*)", text, re.MULTILINE)
    if not field:
        return {}
    return {words[2]: words[0] for words in (line.split() for line in field[1].splitlines()) if len(words) == 3}


def dsc_name(name, version):
    return f"{name}_{without_epoch(version)}.dsc"


def whole(folder, name, version):
    """Whether FOLDER holds the .dsc of NAME VERSION and every file it lists, with its SHA-256."""
    files = listed(os.path.join(folder, dsc_name(name, version)))
    return bool(files) and all(sha256_of(os.path.join(folder, f)) == sha256 for f, sha256 in files.items())


def fetch(out, wanted):
    """Puts each (NAME, VERSION) of WANTED into OUT: its .dsc and the files it lists. Every one
    is tried, so that those that can be had are kept, and each that cannot is named."""
    cache = settings.source_cache()
    os.makedirs(cache, exist_ok=True)
    os.makedirs(out, exist_ok=True)
    # One fetch at a time in a cache: two releases made side by side share one, and a copy
    # taken while the other's apt-get was writing the same file went out with other bytes.
    with open(os.path.join(cache, ".lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        missing = [(name, version) for name, version in wanted if not whole(cache, name, version)]
        if missing:
            failed = []
            with lock.archive([apt.own_architecture()], ("deb-src",)) as archive:
                for name, version in missing:
                    if not archive.download_source(name, version, cache) or not whole(cache, name, version):
                        failed.append(f"cannot fetch the source of {name} {version}")
            if failed:
                raise ToolError("; ".join(failed))
        for name, version in wanted:
            dsc = dsc_name(name, version)
            for file in [dsc, *listed(os.path.join(cache, dsc))]:
                shutil.copyfile(os.path.join(cache, file), os.path.join(out, file))


def unpack(dsc, into):
    """The source tree of the source package whose .dsc is DSC, unpacked into INTO."""
    run(["dpkg-source", "-x", dsc, into], f"cannot unpack {os.path.basename(dsc)}")


def can_fetch(name, version):
    """Whether the whole source of NAME VERSION can be had (it is then kept)."""
    with tempfile.TemporaryDirectory() as asked:
        try:
            fetch(asked, [(name, version)])
            return True
        except ToolError:
            return False


def _changelog(folder, name, version):
    """The text of debian/changelog in the source package NAME VERSION in FOLDER: from its
    Debian tarball where it has one (a few hundred kilobytes, where the upstream one is tens
    of megabytes), else from any tarball it lists."""
    tarballs = sorted((f for f in listed(os.path.join(folder, dsc_name(name, version))) if ".tar." in f),
                      key=lambda f: ".debian.tar." not in f)
    for tarball in tarballs:
        with tarfile.open(os.path.join(folder, tarball)) as packed:
            for member in packed:
                if member.isfile() and re.fullmatch(r"([^/]+/)?debian/changelog", member.name):
                    return packed.extractfile(member).read().decode("utf-8", errors="replace")
    raise ToolError(f"the source of {name} {version} has no debian/changelog")


def changes_since(name, version, since):
    """What the Debian changelog of the source NAME VERSION says above the entry of SINCE, as
    dpkg-parsechangelog gives it."""
    with tempfile.TemporaryDirectory() as folder:
        fetch(folder, [(name, version)])
        with open(os.path.join(folder, "changelog"), "w", encoding="utf-8") as file:
            file.write(_changelog(folder, name, version))
        return run(["dpkg-parsechangelog", "-l", os.path.join(folder, "changelog"), "--since", since, "-S", "Changes"],
                   f"dpkg-parsechangelog cannot read the changelog of {name} {version}")


def dsc_sha256(folder, name, version):
    return sha256_of(os.path.join(folder, dsc_name(name, version)))


def main(args):
    if len(args) == 2 and args[0] == "listed":
        for name in listed(args[1]):
            print(name)
        return 0
    if len(args) < 2 or not all("=" in a for a in args[1:]):
        raise ToolError(__doc__.split("\n\n")[-1].strip())
    fetch(args[0], [tuple(a.split("=", 1)) for a in args[1:]])
    return 0
