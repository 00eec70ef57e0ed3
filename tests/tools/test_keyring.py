"""The keyring packages, built in-process by dpkg-buildpackage, rpmbuild and makepkg with two
keys of the test's own: each family's hold both keys and point its package manager at the
repository with them, where that family reads them, and Debian's pass lintian; one commit
and the same keys give the same bytes; a revoked key is refused."""
import os
import subprocess
import tempfile
import unittest
from unittest import mock

from tests.tools.keys import KeyHome, fingerprints_in
from tools import ToolError, keyring
from tools.signing import Signer

COMMIT = 1767571200  # 2026-01-05 00:00:00 UTC
DAY = 86400
URL = "https://example.org/stillclock"


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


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
        """The first build's packages of KIND, unpacked into one folder: its path."""
        folder = tempfile.mkdtemp(dir=self.keys.folder.name)
        for package in self.built[0][kind]:
            self.unpack(kind, package, folder)
        return folder

    def unpack(self, kind, package, folder):
        if kind == "apt":
            subprocess.run(["dpkg-deb", "-x", package, folder], check=True)
        elif kind == "rpm":
            subprocess.run(f"rpm2cpio '{package}' | cpio -idm --quiet", shell=True, cwd=folder, check=True)
        else:
            subprocess.run(["bsdtar", "-xf", package, "-C", folder], check=True)
        return folder

    def test_each_is_named_for_the_commit_and_built_the_same_twice(self):
        names = {kind: [os.path.basename(path) for path in paths] for kind, paths in self.built[0].items()}
        self.assertEqual(names, {"apt": ["stillclock-archive-keyring_20260105.000000_all.deb",
                                         "stillclock-apt-source_20260105.000000_all.deb"],
                                 "rpm": ["stillclock-keyring-20260105.000000-1.noarch.rpm"],
                                 "arch": ["stillclock-keyring-20260105.000000-1-any.pkg.tar.zst"]})
        for kind, paths in self.built[0].items():
            for number, path in enumerate(paths):
                with self.subTest(os.path.basename(path)):
                    with open(path, "rb") as one, open(self.built[1][kind][number], "rb") as two:
                        self.assertTrue(one.read() == two.read(), "two builds differ")
        self.assertEqual([keyring.fetched_name(path) for paths in self.built[0].values() for path in paths],
                         ["stillclock-archive-keyring.deb", "stillclock-apt-source.deb", "stillclock-keyring.rpm",
                          "stillclock-keyring.pkg.tar.zst"])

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
            self.assertIn("Package: stillclock stillclock-archive-keyring stillclock-apt-source\n", file.read())
        keys, source = self.built[0]["apt"]
        # apt replaces what the package owns in /etc on upgrade, where the user left it.
        control = subprocess.run(f"dpkg-deb --ctrl-tarfile '{source}' | tar -xOf - ./conffiles",
                                 shell=True, capture_output=True, text=True).stdout
        self.assertEqual(control.split(), ["/etc/apt/preferences.d/stillclock.pref",
                                           "/etc/apt/sources.list.d/stillclock.sources"])
        self.assertEqual(output("dpkg-deb", "-f", source, "Depends").strip(), "stillclock-archive-keyring")
        for package in (keys, source):
            self.assertEqual(output("dpkg-deb", "-f", package, "Architecture").strip(), "all")
        # Debian's policy: only a package named -apt-source installs a source or preferences.
        # lintian leaves its cache files in TMPDIR.
        linted = subprocess.run(["lintian", "--fail-on", "warning", keys, source], capture_output=True, text=True,
                                env=dict(os.environ, TMPDIR=tempfile.mkdtemp(dir=self.keys.folder.name)))
        self.assertEqual(linted.returncode, 0, linted.stdout + linted.stderr)

    def test_the_rpm_gives_dnf_both_keys_and_the_repo_file_that_names_them(self):
        root = self.unpacked("rpm")
        self.assertEqual(fingerprints_in(os.path.join(root, "etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock")),
                         [self.old, self.new])
        with open(os.path.join(root, "etc/yum.repos.d/stillclock.repo")) as file:
            repo = file.read()
        self.assertIn(f"baseurl={URL}/rpm\n", repo)
        self.assertIn("gpgkey=file:///etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock\n", repo)
        configs = output("rpm", "-qcp", self.built[0]["rpm"][0]).split()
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
