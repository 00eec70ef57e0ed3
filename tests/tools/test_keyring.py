"""The keyring packages, built in-process by dpkg-buildpackage, rpmbuild and makepkg with two
keys of the test's own: each holds both keys and points its package manager at the
repository with them, where that family reads them; one commit and the same keys give the
same bytes; a revoked key is refused."""
import os
import re
import subprocess
import tempfile
import unittest
from unittest import mock

from tests.tools.keys import KeyHome
from tools import ToolError, keyring
from tools.signing import Signer

COMMIT = 1767571200  # 2026-01-05 00:00:00 UTC
DAY = 86400
URL = "https://example.org/stillclock"


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def fingerprints_in(path):
    """The fingerprints of the keys in the file at PATH, armoured or not."""
    return re.findall(r"(?m)^fpr:+(\w+):$", output("gpg", "--batch", "--with-colons", "--show-keys", path))


class KeyringPackagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = KeyHome()
        cls.old = cls.keys.key("old", COMMIT - 2 * DAY)
        cls.new = cls.keys.key("new", COMMIT - DAY)
        cls.signer = Signer([cls.old, cls.new], COMMIT)
        cls.built = [cls.build(), cls.build()]

    @classmethod
    def tearDownClass(cls):
        cls.keys.close()

    @classmethod
    def build(cls):
        work = tempfile.mkdtemp(dir=cls.keys.folder.name)
        # Run by a package build's tests too: its dpkg-buildpackage's settings stay out of
        # the keyring's own.
        env = {name: value for name, value in os.environ.items() if not name.startswith(("DEB_", "DH_", "MAKE"))}
        env["SOURCE_DATE_EPOCH"] = str(COMMIT)
        return keyring.packages(cls.signer, URL, COMMIT, work, env)

    def unpacked(self, kind):
        """The first build's package of KIND, unpacked: its folder."""
        folder = tempfile.mkdtemp(dir=self.keys.folder.name)
        package = self.built[0][kind]
        if kind == "apt":
            subprocess.run(["dpkg-deb", "-x", package, folder], check=True)
        elif kind == "rpm":
            subprocess.run(f"rpm2cpio '{package}' | cpio -idm --quiet", shell=True, cwd=folder, check=True)
        else:
            subprocess.run(["bsdtar", "-xf", package, "-C", folder], check=True)
        return folder

    def test_each_is_named_for_the_commit_and_built_the_same_twice(self):
        names = {kind: os.path.basename(path) for kind, path in self.built[0].items()}
        self.assertEqual(names, {"apt": "stillclock-archive-keyring_20260105.000000_all.deb",
                                 "rpm": "stillclock-keyring-20260105.000000-1.noarch.rpm",
                                 "arch": "stillclock-keyring-20260105.000000-1-any.pkg.tar.zst"})
        for kind in names:
            with self.subTest(kind):
                with open(self.built[0][kind], "rb") as one, open(self.built[1][kind], "rb") as two:
                    self.assertTrue(one.read() == two.read(), "two builds differ")

    def test_the_debian_package_gives_apt_both_keys_and_the_source_that_names_them(self):
        root = self.unpacked("apt")
        keys = os.path.join(root, "usr/share/keyrings/stillclock-archive-keyring.gpg")
        self.assertEqual(fingerprints_in(keys), [self.old, self.new])
        with open(keys, "rb") as file:
            self.assertNotEqual(file.read(1), b"-", "armoured: Debian 12's gpgv reads no armoured keyring")
        with open(os.path.join(root, "etc/apt/sources.list.d/stillclock.sources")) as file:
            source = file.read()
        self.assertIn(f"URIs: {URL}/apt\n", source)
        self.assertIn("Signed-By: /usr/share/keyrings/stillclock-archive-keyring.gpg\n", source)
        with open(os.path.join(root, "etc/apt/preferences.d/stillclock.pref")) as file:
            self.assertIn("Package: stillclock stillclock-archive-keyring\n", file.read())
        # apt replaces what the package owns in /etc on upgrade, where the user left it.
        control = subprocess.run(f"dpkg-deb --ctrl-tarfile '{self.built[0]['apt']}' | tar -xOf - ./conffiles",
                                 shell=True, capture_output=True, text=True).stdout
        self.assertEqual(control.split(), ["/etc/apt/preferences.d/stillclock.pref",
                                           "/etc/apt/sources.list.d/stillclock.sources"])
        self.assertEqual(output("dpkg-deb", "-f", self.built[0]["apt"], "Architecture").strip(), "all")

    def test_the_rpm_gives_dnf_both_keys_and_the_repo_file_that_names_them(self):
        root = self.unpacked("rpm")
        self.assertEqual(fingerprints_in(os.path.join(root, "etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock")),
                         [self.old, self.new])
        with open(os.path.join(root, "etc/yum.repos.d/stillclock.repo")) as file:
            repo = file.read()
        self.assertIn(f"baseurl={URL}/rpm\n", repo)
        self.assertIn("gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock\n", repo)
        configs = output("rpm", "-qcp", self.built[0]["rpm"]).split()
        self.assertEqual(configs, ["/etc/yum.repos.d/stillclock.repo"])

    def test_the_arch_package_gives_pacman_key_both_keys_trusted(self):
        root = self.unpacked("arch")
        keyrings = os.path.join(root, "usr/share/pacman/keyrings")
        self.assertEqual(sorted(os.listdir(keyrings)), ["stillclock-revoked", "stillclock-trusted", "stillclock.gpg"])
        self.assertEqual(fingerprints_in(os.path.join(keyrings, "stillclock.gpg")), [self.old, self.new])
        with open(os.path.join(keyrings, "stillclock-trusted")) as file:
            self.assertEqual(file.read(), f"{self.old}:4:\n{self.new}:4:\n")
        with open(os.path.join(root, ".INSTALL")) as file:
            self.assertIn("pacman-key --populate stillclock", file.read())

    def test_a_revoked_key_is_refused_by_name(self):
        with mock.patch.object(keyring, "revoked", return_value=[self.new]):
            with self.assertRaisesRegex(ToolError, f"the key {self.new} is revoked"):
                keyring.packages(self.signer, URL, COMMIT, tempfile.mkdtemp(dir=self.keys.folder.name), dict(os.environ))


if __name__ == "__main__":
    unittest.main()
