"""The packages' revisions: the Debian package's (packaging/debian/changelog), the RPM's
(Release: and %changelog in packaging/rpm/stillclock.spec) and Arch's (pkgrel in
packaging/arch/PKGBUILD), and the CHANGELOG.md that users read; the only writer of their
revisions.

A rebuild of the same program (a new C library inside) moves all three families to one next
revision, so that each family's users are offered it as an upgrade and the three releases
stay in step; each gets an entry that says why. The Debian entry is written by dch, the
families' one tool for it; the RPM's and Arch's have none in Debian, and are edited here.
"""
import os
import re
from dataclasses import dataclass

from tools import CHECKOUT, ToolError, replace_file, run

DEBIAN_CHANGELOG = "packaging/debian/changelog"
SPEC = "packaging/rpm/stillclock.spec"
PKGBUILD = "packaging/arch/PKGBUILD"
CHANGELOG = "CHANGELOG.md"
FILES = (DEBIAN_CHANGELOG, SPEC, PKGBUILD, CHANGELOG)


def _path(name):
    return os.path.join(CHECKOUT, name)


def _read(name):
    with open(_path(name), encoding="utf-8") as file:
        return file.read()


def _write(name, text):
    replace_file(_path(name), text)


def project_version():
    """The version in CMakeLists.txt's project(), where it lives."""
    found = re.search(r"^project\(stillclock VERSION ([0-9.]+)", _read("CMakeLists.txt"), re.MULTILINE)
    if not found:
        raise ToolError("CMakeLists.txt's project() names no VERSION")
    return found[1]


def _debian_field(field):
    return run(["dpkg-parsechangelog", "-l", _path(DEBIAN_CHANGELOG), "-S", field],
               f"dpkg-parsechangelog cannot read {DEBIAN_CHANGELOG}").strip()


def _one(pattern, name, what):
    found = re.findall(pattern, _read(name), re.MULTILINE)
    if len(found) != 1:
        raise ToolError(f"{name} has {'no' if not found else 'more than one'} {what} line")
    return found[0]


@dataclass(frozen=True)
class Revisions:
    upstream: str
    debian: int
    rpm: int
    arch: int

    def next(self):
        """The one revision that all three take next: above each of them, in step again
        where one was moved alone."""
        return max(self.debian, self.rpm, self.arch) + 1


def current():
    """Each family's revision of the project's version; refused where the Debian package is
    not at that version (a new version is released, not rebuilt)."""
    upstream = project_version()
    debian = _debian_field("Version")
    if not re.fullmatch(rf"{re.escape(upstream)}-[0-9]+", debian):
        raise ToolError(f"{DEBIAN_CHANGELOG} is at {debian}, not at a revision of {upstream}, the project's "
                        "version: a new version is released with its own entries, not rebuilt")
    rpm = _one(r"^Release:\s*([0-9]+)", SPEC, "numbered Release:")
    arch = _one(r"^pkgrel=([0-9]+)\s*$", PKGBUILD, "pkgrel=")
    return Revisions(upstream, int(debian.rsplit("-", 1)[1]), int(rpm), int(arch))


def _dch(what, *options):
    # dch takes the maintainer from DEBEMAIL ("Name <address>"): the last entry's, not the
    # name of whoever runs it.
    env = {name: value for name, value in os.environ.items() if not name.startswith("DEB")}
    env.update(DEBEMAIL=_debian_field("Maintainer"), TZ="UTC")
    run(["dch", "--no-conf", "--changelog", _path(DEBIAN_CHANGELOG), *options, "--", what],
        f"dch cannot write {DEBIAN_CHANGELOG}", env=env, cwd=CHECKOUT)


def _fixes(glibc, cves):
    """A line for each CVE: the changelogs wrap at hyphens, which would split an id."""
    return [f"glibc {glibc} fixes {cve}." for cve in cves]


def _debian_entry(revision, glibc, cves):
    _dch(f"Rebuilt against glibc {glibc}; the status stream is unchanged.", "--newversion", revision,
         "--distribution", "unstable", "--urgency", "medium")
    for line in _fixes(glibc, cves):
        _dch(line, "--append")
    if _debian_field("Version") != revision:
        raise ToolError(f"dch left {DEBIAN_CHANGELOG} at {_debian_field('Version')}, not {revision}")


def _rpm_entry(version, revision, glibc, cves, when):
    text = _read(SPEC)
    packager = re.search(r"^%changelog\n\* \S+ \S+ \S+ \S+ (.+?) - \S+$", text, re.MULTILINE)
    if not packager:
        raise ToolError(f"{SPEC} has no %changelog entry to take the packager from")
    text = re.sub(r"(?m)^(Release:\s*)[0-9]+", rf"\g<1>{revision}", text, count=1)
    lines = [f"Rebuilt against glibc {glibc}, in step with the static packages; this\n  package links the system's C library.",
             *_fixes(glibc, cves)]
    entry = (f"* {when.strftime('%a %b %d %Y')} {packager[1]} - {version}-{revision}\n"
             + "".join(f"- {line}\n" for line in lines) + "\n")
    _write(SPEC, text.replace("%changelog\n", "%changelog\n" + entry, 1))


def _arch_revision(revision):
    _write(PKGBUILD, re.sub(r"(?m)^pkgrel=[0-9]+\s*$", f"pkgrel={revision}", _read(PKGBUILD), count=1))


def _user_entry(version, revision, glibc, cves):
    """A section of CHANGELOG.md, above the newest released version's."""
    text = _read(CHANGELOG)
    released = re.search(r"(?m)^## (?!Unreleased)", text)
    if not released:
        raise ToolError(f"{CHANGELOG} has no released version's section to put the rebuild above")
    fixed = f", which fixes {', '.join(cves[:-1]) + ' and ' if len(cves) > 1 else ''}{cves[-1]}" if cves else ""
    section = (f"## {version}-{revision}: rebuilt against glibc {glibc}\n\n"
               f"- The static binaries, their archives and their Debian packages hold glibc {glibc}{fixed}. "
               "The status stream is the same, byte for byte: only the C library inside changed. Its "
               f"notices, `Built-Using`, `Static-Built-Using` and bill of materials name {glibc}. The "
               f"Debian package is {version}-{revision}, and the RPM and the Arch package, which link the "
               f"system's C library, move to {version}-{revision} with it.\n\n")
    _write(CHANGELOG, text[:released.start()] + _wrapped(section) + text[released.start():])


def _wrapped(section, width=92):
    """SECTION with its list items wrapped as the file's own are: at WIDTH, continued under
    the item's text."""
    out = []
    for line in section.split("\n"):
        if not line.startswith("- "):
            out.append(line)
            continue
        words, current = line[2:].split(), "-"
        for word in words:
            if len(current) + 1 + len(word) > width:
                out.append(current)
                current = " "
            current += " " + word
        out.append(current)
    return "\n".join(out)


def rebuild(glibc, cves, when):
    """Moves every family to its next revision, each with an entry that names glibc GLIBC and
    the CVEs its Debian changelog names; the revision."""
    before = current()
    upstream, revision = before.upstream, before.next()
    _debian_entry(f"{upstream}-{revision}", glibc, cves)
    _rpm_entry(upstream, revision, glibc, cves, when)
    _arch_revision(revision)
    _user_entry(upstream, revision, glibc, cves)
    return f"{upstream}-{revision}"

