"""Small archives of the tests' own, laid out as Debian's are: empty .debs of the C library
and the kernel headers, glibc source packages with a changelog, indexed with apt-ftparchive,
and a sources list that apt takes each from, unsigned."""
import gzip
import hashlib
import io
import os
import subprocess
import tarfile

from tests.tools import packages

# What each source's changelog says above 2.36-1's entry: two CVEs fixed, one of them twice.
CVES = ("CVE-2099-1111", "CVE-2099-22222")
LINUX = "6.1.1-1"
CROSS_LINUX = "6.1.4-1cross1"


def changelog(version):
    entries = ""
    if version != "2.36-1":
        entries += (f"glibc ({version}) bookworm-security; urgency=medium\n\n"
                    f"  * Fix a buffer overflow ({CVES[0]}) and a double free\n    ({CVES[1]}).\n"
                    f"  * Fix {CVES[0]} in one more place.\n\n -- test <test@example.org>  Sat, 02 Jan 2027 00:00:00 +0000\n\n")
    return entries + ("glibc (2.36-1) unstable; urgency=medium\n\n  * Fix CVE-2099-0001.\n\n"
                      " -- test <test@example.org>  Fri, 01 Jan 2027 00:00:00 +0000\n")


class Archive:
    """An archive in ROOT/NAME of ENTRIES: "ARCH=VERSION" (libc6-dev and libc6 of that glibc
    version, and linux-libc-dev, for ARCH) or "source=VERSION" (glibc's source package)."""

    def __init__(self, root, name, *entries):
        self.folder = os.path.join(root, name)
        self.sources = self.folder + ".sources"
        os.makedirs(self.folder)
        for entry in entries:
            arch, version = entry.split("=")
            if arch == "source":
                self.source(version)
            else:
                for package in ("libc6-dev", "libc6"):
                    self.deb(package, version, arch, "glibc")
                if not os.path.exists(self.path(f"linux-libc-dev_{LINUX}_{arch}.deb")):
                    self.deb("linux-libc-dev", LINUX, arch, "linux")
        self.index()

    def path(self, name):
        return os.path.join(self.folder, name)

    def deb(self, name, version, arch, source=None, files=None):
        made = os.path.join(self.folder, ".made", f"{name}-{version}-{arch}")
        os.makedirs(made)
        files = files or {f"usr/share/doc/{name}/copyright": f"{name} {version} for {arch}\n".encode()}
        fields = {"Package": name, "Architecture": arch, "Description": "empty", **({"Source": source} if source else {})}
        built = packages.deb(made, version, files, **fields)
        os.rename(built, self.path(os.path.basename(built)))
        return self.path(os.path.basename(built))

    def cross_headers(self, arch, triplet):
        """The cross toolchain's kernel headers for ARCH, in its layout (usr/TRIPLET/include)."""
        self.deb(f"linux-libc-dev-{arch}-cross", CROSS_LINUX, "all",
                 files={f"usr/{triplet}/include/linux/types.h": b"#define LINUX 1\n"})
        self.index()

    def source(self, version):
        tree = io.BytesIO()
        with tarfile.open(fileobj=tree, mode="w") as tar:
            text = changelog(version).encode()
            member = tarfile.TarInfo("glibc-2.36/debian/changelog")
            member.size, member.mtime = len(text), 0
            tar.addfile(member, io.BytesIO(text))
        tarball = f"glibc_{version}.tar.gz"
        with open(self.path(tarball), "wb") as file:
            file.write(gzip.compress(tree.getvalue(), mtime=0))
        with open(self.path(tarball), "rb") as file:
            data = file.read()
        with open(self.path(f"glibc_{version}.dsc"), "w") as file:
            file.write(f"Format: 1.0\nSource: glibc\nBinary: libc6-dev\nArchitecture: any\nVersion: {version}\n"
                       "Maintainer: test <test@example.org>\nChecksums-Sha256:\n"
                       f" {hashlib.sha256(data).hexdigest()} {len(data)} {tarball}\n"
                       f"Files:\n {hashlib.md5(data).hexdigest()} {len(data)} {tarball}\n")

    def index(self, architectures=("amd64", "arm64")):
        dists = os.path.join(self.folder, "dists", "test")
        for arch in architectures:
            os.makedirs(os.path.join(dists, "main", f"binary-{arch}"), exist_ok=True)
            with open(os.path.join(dists, "main", f"binary-{arch}", "Packages"), "wb") as file:
                file.write(ftparchive("--arch", arch, "packages", ".", cwd=self.folder))
        os.makedirs(os.path.join(dists, "main", "source"), exist_ok=True)
        with open(os.path.join(dists, "main", "source", "Sources"), "wb") as file:
            file.write(ftparchive("sources", ".", cwd=self.folder))
        release = ftparchive("-o", "APT::FTPArchive::Release::Suite=test", "-o", "APT::FTPArchive::Release::Codename=test",
                             "-o", f"APT::FTPArchive::Release::Architectures={' '.join(architectures)}",
                             "-o", "APT::FTPArchive::Release::Components=main", "release", dists)
        with open(os.path.join(dists, "Release"), "wb") as file:
            file.write(release)
        with open(self.sources, "w") as file:
            file.write(f"deb [trusted=yes] file:{self.folder} test main\ndeb-src [trusted=yes] file:{self.folder} test main\n")


def ftparchive(*args, cwd=None):
    return subprocess.run(["apt-ftparchive", *args], cwd=cwd, check=True, capture_output=True).stdout
