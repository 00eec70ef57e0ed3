"""A sysroot made anew and taken again, in-process, from .debs of the test's own: each
package's files unpacked, its md5sums and its source recorded, as the notices, Built-Using
and the bill of materials read them; a kept one taken only while whole."""
import contextlib
import io
import os
import re
import shutil
import tempfile
import unittest
from unittest import mock

from tests.tools import packages
from tools import apt, c_library_build, c_library_pin as pins, sha256_of, sysroot

GLIBC = "2.36-9+deb12u14"
# (package, version, Source field, files, the source and its version as recorded)
PACKAGES = [
    ("libc6-dev", GLIBC, "glibc", {"usr/lib/x86_64-linux-gnu/libc.a": b"libc.a\n"}, ("glibc", GLIBC)),
    # A binary rebuilt alone (a binNMU) names its source's version beside the source.
    ("libc6", GLIBC + "+b1", f"glibc ({GLIBC})", {"lib/x86_64-linux-gnu/libc.so.6": b"libc.so.6\n"}, ("glibc", GLIBC)),
    # Where the source has the binary's name, Debian leaves Source out.
    ("linux-libc-dev", "6.1.1-1", None, {"usr/include/linux/limits.h": b"#define NR_OPEN 1024\n"},
     ("linux-libc-dev", "6.1.1-1")),
]


class FakeArchive:
    """The archive as the sysroot asks it for each .deb, serving the test's own."""
    served = None

    def __init__(self, suites, architectures, types=("deb",)):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def download(self, package, arch, version, into, what):
        return shutil.copy(FakeArchive.served[package], into)


class MadeSysrootTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.debs_folder = os.path.join(folder.name, "debs")
        os.makedirs(self.debs_folder)
        self.cache = os.path.join(folder.name, "sysroots")
        made, pinned = {}, []
        for package, version, source, files, _ in PACKAGES:
            fields = {"Package": package, **({"Source": source} if source else {})}
            made[package] = packages.deb(self.debs_folder, version, files, **fields)
            pinned.append(pins.PinnedDeb("amd64", package, version, sha256_of(made[package]), False, "amd64"))
        FakeArchive.served = made
        self.pin = pins.Pin("c-library.pin", GLIBC, "0" * 64, tuple(pinned))
        for patch in (mock.patch.dict(os.environ, STILLCLOCK_SYSROOT_CACHE=self.cache),
                      mock.patch.object(apt, "ArchiveState", FakeArchive)):
            patch.start()
            self.addCleanup(patch.stop)

    def make(self):
        said = io.StringIO()
        with contextlib.redirect_stderr(said):
            return sysroot.make("amd64", self.pin), said.getvalue()

    def test_a_sysroot_made_anew_records_each_packages_source_and_md5sums(self):
        made, _ = self.make()
        self.assertEqual(made, os.path.join(self.cache, f"amd64-{GLIBC}"))
        record = sysroot.read_record(made)
        for package, version, _, files, (source, source_version) in PACKAGES:
            with self.subTest(package):
                recorded = record[package]
                self.assertEqual((recorded.version, recorded.source, recorded.source_version, recorded.how),
                                 (version, source, source_version, "fetched"))
                for path in files:
                    self.assertEqual(sysroot.holder(os.path.join(made, path)), recorded)
        with open(os.path.join(made, sysroot.RECORD, "libc6-dev.md5sums")) as file:
            self.assertEqual(file.read(), apt.deb_md5sums(FakeArchive.served["libc6-dev"]))
        self.assertEqual(os.listdir(self.cache), [os.path.basename(made)], "the making folder is left behind")

    def test_a_whole_sysroot_is_taken_and_an_altered_one_made_anew(self):
        made, _ = self.make()
        with mock.patch.object(apt, "ArchiveState", side_effect=AssertionError("a whole sysroot is fetched anew")):
            self.assertEqual(self.make(), (made, ""))
        kept = sysroot.kept_deb(made, self.pin.debs[1])
        with open(kept, "ab") as file:
            file.write(b"\0")
        again, said = self.make()
        self.assertEqual(again, made)
        self.assertRegex(said, re.escape(f"libc6_{GLIBC}+b1.deb is not the pinned libc6:amd64 ") + ".*" +
                         re.escape(f"; {made} is refused, and made anew"))
        self.assertEqual(sha256_of(kept), self.pin.debs[1].sha256)


class BuiltSysrootTest(unittest.TestCase):
    def test_a_built_c_library_is_recorded_as_built_from_its_source(self):
        with tempfile.TemporaryDirectory() as folder:
            deb = packages.deb(folder, GLIBC, {"usr/lib/riscv64-linux-gnu/libc.a": b"libc.a\n"}, Package="libc6-dev",
                               Architecture="riscv64", Source="glibc")
            pin = pins.Pin("c-library.pin", GLIBC, "0" * 64,
                           (pins.PinnedDeb("riscv64", "libc6-dev", GLIBC, sha256_of(deb), True, "riscv64"),))
            with mock.patch.dict(os.environ, STILLCLOCK_SYSROOT_CACHE=os.path.join(folder, "sysroots")), \
                    mock.patch.object(c_library_build, "kept_or_built", return_value=folder):
                made = sysroot.make("riscv64", pin)
            recorded = sysroot.read_record(made)["libc6-dev"]
            self.assertEqual((recorded.source, recorded.source_version, recorded.how), ("glibc", GLIBC, "built"))
            self.assertEqual(sysroot.holder(os.path.join(made, "usr/lib/riscv64-linux-gnu/libc.a")), recorded)


if __name__ == "__main__":
    unittest.main()
