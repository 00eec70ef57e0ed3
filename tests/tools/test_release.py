"""The release's own checks, in-process: no tree goes out without saying which C library it
holds, no package without that library's source beside it, and SHA256SUMS covers every file
but itself and the signatures."""
import contextlib
import io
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


class ReleaseOfAnotherLibraryTest(unittest.TestCase):
    """A whole release, in-process, its builders stood in for: a package whose C library is not
    the trees' stops it, naming the package, and the release that its folder held stays."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.dist = os.path.join(self.folder.name, "dist")
        os.makedirs(self.dist)
        with open(os.path.join(self.dist, "SHA256SUMS"), "w") as file:
            file.write("the earlier release\n")

    def release(self, built_using):
        package = deb(self.folder.name, built_using)

        def tarball(command, path, what, **options):
            with open(path, "wb") as file:
                file.write(b"source")

        with mock.patch.object(release.build_tree, "commit_time", return_value=1700000000), \
                mock.patch.object(release, "gzipped", side_effect=tarball), \
                mock.patch.object(release, "held_sources", return_value=[("glibc", "2.36-9+deb12u14")]), \
                mock.patch.object(release.sources, "fetch"), \
                mock.patch.object(release, "archives", return_value=["amd64"]), \
                mock.patch.object(release.debian_packages, "build", return_value=[package]), \
                mock.patch.object(release, "rpm_package", return_value=[]), \
                mock.patch.object(release, "arch_package", return_value=[]), \
                mock.patch.object(release.repositories, "publish"), \
                mock.patch.dict(os.environ, {"SIGNING_KEY": "", "PUBLISHED": ""}), \
                contextlib.redirect_stdout(io.StringIO()):
            return release.main(["1.0", self.dist, "native"])

    def test_a_package_of_another_c_library_stops_the_release_and_the_earlier_one_stays(self):
        with self.assertRaisesRegex(ToolError, r"stillclock_1.0-1_amd64.deb holds 'glibc \(= 2.36-9\+deb12u99\)', "
                                    "whose source is not in source/"):
            self.release("glibc (= 2.36-9+deb12u99)")
        self.assertEqual(os.listdir(self.dist), ["SHA256SUMS"])
        with open(os.path.join(self.dist, "SHA256SUMS")) as file:
            self.assertEqual(file.read(), "the earlier release\n")
        self.assertEqual([name for name in os.listdir(self.folder.name) if name.startswith(".dist.")], [])

    def test_a_package_of_the_trees_c_library_goes_out(self):
        self.assertEqual(self.release("glibc (= 2.36-9+deb12u14)"), 0)
        self.assertIn("stillclock_1.0-1_amd64.deb", os.listdir(self.dist))


if __name__ == "__main__":
    unittest.main()
