"""The release's own checks, in-process: no tree goes out without saying which C library it
holds, no package without that library's source beside it, and SHA256SUMS covers every file
but itself and the signatures."""
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from tests.tools import packages
from tools import ToolError, release


def deb(folder, built_using):
    """A package of the test's own whose Built-Using is BUILT_USING."""
    return packages.deb(folder, "1.0-1", **{"Built-Using": built_using})


class ReleaseTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def test_a_tree_that_names_no_c_library_stops_the_release_by_name(self):
        for preset, built_using in (("native", "glibc (= 2.36-9+deb12u14)\n"), ("aarch64", ""), ("s390x", None)):
            os.makedirs(os.path.join(self.folder.name, "build", preset))
            if built_using is not None:
                with open(os.path.join(self.folder.name, "build", preset, "built-using"), "w") as file:
                    file.write(built_using)
        with mock.patch.object(release, "CHECKOUT", self.folder.name):
            self.assertEqual(release.held_sources(["native"]), [("glibc", "2.36-9+deb12u14")])
            for preset in ("aarch64", "s390x"):
                with self.subTest(preset), self.assertRaisesRegex(
                        ToolError, f"build/{preset} does not say which C library it holds"):
                    release.held_sources(["native", preset])

    def test_a_package_whose_c_library_source_is_not_in_the_release_is_refused(self):
        package = deb(self.folder.name, "glibc (= 2.36-9+deb12u99)")
        with self.assertRaisesRegex(ToolError, r"stillclock_1.0-1_amd64.deb holds 'glibc \(= 2.36-9\+deb12u99\)', "
                                    "whose source is not in source/"):
            release.check_packages_hold_their_sources([package], [("glibc", "2.36-9+deb12u14")])
        release.check_packages_hold_their_sources([package], [("glibc", "2.36-9+deb12u99")])

    def test_the_checksums_cover_every_file_in_byte_order_but_themselves_and_the_signatures(self):
        out = os.path.join(self.folder.name, "dist")
        for name in ("b", "a/c", "B", "SHA256SUMS", "SHA256SUMS.asc", "source/glibc.dsc"):
            os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
            with open(os.path.join(out, name), "w") as file:
                file.write(name)
        listed = [line.split("  ", 1)[1] for line in release.checksums(out).splitlines()]
        self.assertEqual(listed, ["B", "a/c", "b", "source/glibc.dsc"])
        checked = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=out, capture_output=True)
        self.assertEqual(checked.returncode, 0, checked.stdout)


if __name__ == "__main__":
    unittest.main()
