"""The apt repository in-process, with packages of the test's own: an earlier release's
packages are served beside the new ones, one served already must come back with the same
bytes, and a release without a key signs nothing; and which release files are signatures."""
import os
import tempfile
import unittest

from tests.tools import packages
from tools import ToolError, repositories, signing


def deb(folder, version, description="test"):
    """stillclock at VERSION, in a folder of its own, so that two may share a name."""
    os.makedirs(os.path.join(folder, description + version), exist_ok=True)
    return packages.deb(os.path.join(folder, description + version), version, Description=description)


class AptRepositoryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.earlier = os.path.join(self.folder.name, "earlier")
        repositories.apt_repository(self.earlier, [deb(self.folder.name, "1.0-1")], None, None, "file:///srv/x", 1)

    def packages(self, out):
        with open(os.path.join(out, "apt", "dists", "stable", "main", "binary-amd64", "Packages")) as file:
            return [line.split()[1] for line in file if line.startswith("Version:")]

    def test_a_rebuild_is_served_beside_the_earlier_release_and_nothing_is_signed_without_a_key(self):
        out = os.path.join(self.folder.name, "rebuild")
        repositories.apt_repository(out, [deb(self.folder.name, "1.0-2")], self.earlier, None, "file:///srv/x", 1)
        self.assertEqual(sorted(self.packages(out)), ["1.0-1", "1.0-2"])
        stable = os.path.join(out, "apt", "dists", "stable")
        self.assertTrue(os.path.exists(os.path.join(stable, "Release")))
        self.assertFalse(os.path.exists(os.path.join(stable, "InRelease")))
        self.assertFalse(os.path.exists(os.path.join(stable, "Release.gpg")))
        with open(os.path.join(stable, "Release")) as file:
            self.assertIn("Date: Thu, 01 Jan 1970 00:00:01 UTC\n", file.read())

    def test_a_package_served_already_with_other_bytes_is_refused(self):
        out = os.path.join(self.folder.name, "rebuild")
        with self.assertRaisesRegex(ToolError, "stillclock_1.0-1_amd64.deb is published already with other bytes"):
            repositories.apt_repository(out, [deb(self.folder.name, "1.0-1", "changed")], self.earlier, None,
                                        "file:///srv/x", 1)

    def test_a_published_folder_without_the_repository_is_refused(self):
        with self.assertRaisesRegex(ToolError, "holds no apt/ repository"):
            repositories.apt_repository(os.path.join(self.folder.name, "rebuild"), [], self.folder.name + "/none",
                                        None, "file:///srv/x", 1)


class SignatureNamesTest(unittest.TestCase):
    def test_signatures_are_told_from_the_files_they_sign_and_the_key(self):
        for name, signature in [("SHA256SUMS.asc", True), ("apt/dists/stable/InRelease", True),
                                ("apt/dists/stable/Release.gpg", True), ("arch/stillclock.db.sig", True),
                                ("rpm/repodata/repomd.xml.asc", True), ("stillclock.asc", False), ("stillclock.gpg", False),
                                ("apt/dists/stable/Release", False), ("rpm/repodata/repomd.xml", False)]:
            with self.subTest(name):
                self.assertEqual(signing.is_signature(name), signature)


if __name__ == "__main__":
    unittest.main()
