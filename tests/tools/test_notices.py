"""The notices of a build against a sysroot, in-process: each library named by the package
that holds the file its link takes (by the sysroot's record, or by dpkg for the toolchain's
runtime), the source inside, how a C library built here was made, and the built-using that
follows; a file that no package holds names none, and no built-using."""
import os
import tempfile
import unittest
from unittest import mock

from tests.tools import packages
from tools import apt, c_library_pin as pins, notices, sha256_of, sysroot

GLIBC = "2.36-9+deb12u15"
RUNTIME = "/usr/lib/gcc/x86_64-linux-gnu/12"


class NoticesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def sysroot(self, how):
        """A sysroot of the test's own with libc6-dev's libc.a and libm.a, made (HOW) from a .deb."""
        folder = os.path.join(self.folder, how)
        os.makedirs(folder)
        deb = packages.deb(folder, GLIBC, {"usr/lib/x86_64-linux-gnu/libc.a": b"libc.a\n",
                                                 "usr/lib/x86_64-linux-gnu/libm.a": b"libm.a\n",
                                                 "usr/share/doc/libc6-dev/copyright": b"glibc's copyright\n"},
                           Package="libc6-dev", Source="glibc")
        pin = pins.Pin("c-library.pin", GLIBC, "0" * 64,
                       (pins.PinnedDeb("amd64", "libc6-dev", GLIBC, sha256_of(deb), how == "built", "amd64"),))
        with mock.patch.dict(os.environ, STILLCLOCK_SYSROOT_CACHE=os.path.join(folder, "sysroots")), \
                mock.patch.object(sysroot.c_library_build, "kept_or_built", return_value=folder), \
                mock.patch.object(sysroot, "fetch_into", lambda making, debs: [
                    making.unpack(os.path.join(folder, deb.file_name), deb) for deb in debs]):
            return sysroot.make("amd64", pin)

    def link(self, root):
        """The files the link takes: the C library's in ROOT, the runtime's on the machine."""
        files = {"libc.a": f"{root}/usr/lib/x86_64-linux-gnu/libc.a", "libm.a": f"{root}/usr/lib/x86_64-linux-gnu/libm.a",
                 "libstdc++.a": f"{RUNTIME}/libstdc++.a", "libgcc.a": f"{RUNTIME}/libgcc.a",
                 "libgcc_eh.a": f"{RUNTIME}/libgcc_eh.a"}
        link = notices.Link("c++", [])
        link.file = files.get
        return link

    def test_the_c_library_is_named_by_the_sysroots_record_and_the_runtime_by_dpkg(self):
        for how, made in [("fetched", ""), ("built", "  built by stillclock's own build from Debian's source package "
                                           f"glibc {GLIBC} with\n  Debian's own rules (Debian 12 has no amd64 archive "
                                           "to fetch it from), and\n")]:
            with self.subTest(how):
                root = self.sysroot(how)
                libc = notices.describe(self.link(root), "amd64", "1. glibc", "glibc", ["libc.a", "libm.a"])
                sha256 = sysroot.read_record(root)["libc6-dev"].sha256
                self.assertEqual(libc.text, "1. glibc\n  Linked from: (sysroot)/usr/lib/x86_64-linux-gnu/libc.a "
                                 "(sysroot)/usr/lib/x86_64-linux-gnu/libm.a\n"
                                 f"  Debian package: libc6-dev:amd64 {GLIBC} (source glibc {GLIBC}), its .deb "
                                 f"(SHA-256 {sha256})\n{made}  unpacked into the build's sysroot\n"
                                 f"  Built from the Debian source package: glibc {GLIBC}\n")
                self.assertEqual((libc.package, libc.sysroot), ("libc6-dev", root))
                self.assertEqual(notices.built_using(libc), f"glibc (= {GLIBC})")
        fields = {"Package": "libstdc++-12-dev", "Version": "12.2.0-14", "source:Package": "gcc-12",
                  "source:Version": "12.2.0-14"}
        with mock.patch.object(apt, "owner", return_value="libstdc++-12-dev:amd64"), \
                mock.patch.object(apt, "installed_fields", return_value=fields), \
                mock.patch.object(apt, "source_inside", return_value=("gcc-12", "12.2.0-14")):
            runtime = notices.describe(self.link("/none"), "amd64", "2. runtime", "gcc-[0-9]+",
                                       ["libstdc++.a", "libgcc.a"])
        self.assertEqual(runtime.text, f"2. runtime\n  Linked from: {RUNTIME[1:]}/libstdc++.a {RUNTIME[1:]}/libgcc.a\n"
                         "  Debian package: libstdc++-12-dev 12.2.0-14 (source gcc-12 12.2.0-14)\n"
                         "  Built from the Debian source package: gcc-12 12.2.0-14\n")
        self.assertEqual((runtime.package, runtime.sysroot), ("libstdc++-12-dev:amd64", None))

    def test_files_that_no_package_holds_name_none_and_give_no_built_using(self):
        with mock.patch.object(apt, "owner", return_value=None):
            libc = notices.describe(self.link("/elsewhere"), "amd64", "1. glibc", "glibc", ["libc.a"])
        self.assertEqual(libc.text, "1. glibc\n  Linked from: elsewhere/usr/lib/x86_64-linux-gnu/libc.a\n"
                         "  Debian package: none found (dpkg does not know these files)\n")
        self.assertEqual(notices.built_using(libc), "")


if __name__ == "__main__":
    unittest.main()
