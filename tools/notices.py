"""What a static binary built against a sysroot owes the libraries linked into it: its
THIRD-PARTY-NOTICES and its built-using, both from the build that made it, never typed.

  python3 -m tools notices CXX_COMPILER VERSION ARCH OUTPUT [LINK_FLAG...]

It writes the notices to OUTPUT and prints what the binary is built using, as Debian's
Built-Using field says it ("glibc (= 2.36-9+deb12u14)"). The GNU C library and the GCC
runtime are each named by the Debian package that holds the file the link takes (the
compiler finds it with the build's own link flags): in the sysroot, by the sysroot's record
(tools/sysroot.py); elsewhere (the compiler's runtime), by dpkg (tools/apt.py). Then the
source and version inside that package, its licence, how to get exactly that source, and the
packages' own copyright files. A build without a sysroot (a distribution's, with the
machine's own C library) takes tools/third-party-notices instead, which needs no python3.
"""
import os
import re
import subprocess
from dataclasses import dataclass

from tools import ToolError, apt, replace_file, sysroot

LGPL = "/usr/share/common-licenses/LGPL-2.1"
EXCEPTION = re.compile(r"^GCC RUNTIME LIBRARY EXCEPTION$.*?requirements of the license of GCC\.$",
                       re.MULTILINE | re.DOTALL)


@dataclass(frozen=True)
class Held:
    """A library's section of the notices, and what the rest of them takes of it."""
    text: str
    package: str      # the first package that holds its files, or None
    sysroot: str      # the sysroot of its last file, or None
    inside: tuple     # (SOURCE, VERSION) of what the package was built from, or None


class Link:
    """The files that the link of one build tree takes, as its compiler finds them."""

    def __init__(self, compiler, flags):
        self.compiler, self.flags = compiler, flags

    def file(self, name):
        found = subprocess.run([self.compiler, *self.flags, f"-print-file-name={name}"], capture_output=True,
                               text=True).stdout.strip()
        if not found or found == name:
            raise ToolError(f"{self.compiler} finds no {name}")
        return os.path.realpath(found)


def package_line(recorded, arch):
    line = (f"  Debian package: {recorded.package}:{arch} {recorded.version} (source {recorded.source} "
            f"{recorded.source_version}), its .deb (SHA-256 {recorded.sha256})\n")
    if recorded.how == "built":
        line += (f"  built by stillclock's own build from Debian's source package {recorded.source} "
                 f"{recorded.source_version} with\n  Debian's own rules (Debian 12 has no {arch} archive to fetch "
                 "it from), and\n")
    return line + "  unpacked into the build's sysroot\n"


def installed_line(package):
    fields = apt.installed_fields(package, ["Package", "Version", "source:Package", "source:Version"])
    return (f"  Debian package: {fields['Package']} {fields['Version']} (source {fields['source:Package']} "
            f"{fields['source:Version']})\n")


def describe(link, arch, label, wanted, names):
    """The section of LABEL, whose files are NAMES, built from a source matching WANTED."""
    files, packages, records, root = [], [], {}, None
    for name in names:
        path = link.file(name)
        root = sysroot.containing(path)
        # A sysroot's files by their place in it, which is the same in every build's; the
        # toolchain's by their place on the machine, from its /.
        files.append(f"(sysroot)/{os.path.relpath(path, root)}" if root else os.path.relpath(path, "/"))
        if root:
            recorded = sysroot.holder(path)
            package = recorded.package if recorded else None
            if recorded:
                records[package] = recorded
        else:
            package = apt.owner(path)
        if package and package not in packages:
            packages.append(package)
    text = f"{label}\n  Linked from: {' '.join(files)}\n"
    if not packages:
        return Held(text + "  Debian package: none found (dpkg does not know these files)\n", None, root, None)
    first = packages[0]
    if root:
        recorded = records.get(first)
        inside = (recorded.source, recorded.source_version) if recorded and re.fullmatch(wanted, recorded.source) \
            else None
        text += "".join(package_line(records[package], arch) for package in packages if package in records)
    else:
        inside = apt.source_inside(first, wanted)
        text += "".join(installed_line(package) for package in packages)
    text += f"  Built from the Debian source package: {' '.join(inside) if inside else 'unknown'}\n"
    return Held(text, first, root, inside)


def read(path):
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as file:
            return file.read()
    except OSError as error:
        raise ToolError(f"no {path}") from error


def copyright_of(package, root):
    return read(os.path.join(root or "/", "usr", "share", "doc", package.split(":")[0], "copyright"))


def notices(version, arch, libc, runtime):
    """The notices' text, from the sections of the C library and the runtime."""
    text = (f"stillclock {version} for {arch}: third-party notices\n\n"
            "The stillclock binary is statically linked. Besides stillclock's own code (ISC\n"
            "licence, in LICENSE), it holds parts of the two libraries below, under their own\n"
            "licences. Their versions are those of the build that made this binary.\n\n"
            + libc.text +
            "  Licence: GNU Lesser General Public License, version 2.1 or later, with the further\n"
            "  notices of Debian's copyright file for the library; both are below.\n")
    if libc.inside:
        source, source_version = libc.inside
        text += (f"  Its complete corresponding source is the Debian source package {source}\n"
                 f"  {source_version}: {source}_{source_version.split(':', 1)[-1]}.dsc and the files it lists, "
                 "published in\n  source/ beside this release, and in Debian's archive (apt-get source\n"
                 f"  {source}={source_version}, or https://snapshot.debian.org/package/{source}/{source_version}/).\n"
                 f"  stillclock's own source, in the release's stillclock-{version}.tar.gz, builds\n"
                 "  against a changed C library as its README says, so the binary can be relinked.\n")
    text += ("\n" + runtime.text +
             "  Licence: GNU General Public License, version 3 or later, with the GCC Runtime Library\n"
             "  Exception, version 3.1 (below), which lets the runtime go out under stillclock's own\n"
             "  terms, since g++ is an eligible compilation process; no source is owed for it.\n\n"
             "==== GNU Lesser General Public License, version 2.1 ====\n\n" + read(LGPL))
    if libc.package:
        text += (f"\n==== The GNU C Library: the notices of Debian's copyright file of {libc.package} ====\n\n"
                 + copyright_of(libc.package, libc.sysroot))
    if runtime.package:
        exception = "\n".join(EXCEPTION.findall(copyright_of(runtime.package, runtime.sysroot)))
        text += (f"\n==== The GCC Runtime Library Exception, from Debian's copyright file of {runtime.package} ====\n\n"
                 + exception + ("\n" if exception else ""))
    return text


def built_using(libc):
    """Debian's Built-Using of the C library's source inside the binary, or ""."""
    return f"{libc.inside[0]} (= {libc.inside[1]})" if libc.inside else ""


def main(args):
    if len(args) < 4:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    compiler, version, arch, output, flags = args[0], args[1], args[2], args[3], args[4:]
    link = Link(compiler, flags)
    libc = describe(link, arch, "1. The GNU C Library (glibc)", "glibc", ["libc.a", "libm.a"])
    runtime = describe(link, arch, "2. The GCC runtime (libstdc++, libgcc, libgcc_eh)", "gcc-[0-9]+",
                       ["libstdc++.a", "libgcc.a", "libgcc_eh.a"])
    replace_file(output, notices(version, arch, libc, runtime))
    os.chmod(output, 0o644)
    if libc.inside:
        print(built_using(libc))
    return 0
