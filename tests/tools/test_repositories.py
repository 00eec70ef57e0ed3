"""The repositories in-process, with packages of the test's own: an earlier release's
packages are served beside the new ones, one served already must come back with the same
bytes, and a release without a key signs nothing; the release's apt preferences beside
another source; the Arch database's newest package and every package's signature; and which
release files are signatures."""
import base64
import glob
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
from unittest import mock

from tests.tools import packages
from tests.tools.keys import KeyHome
from tools import ToolError, repositories, signing

# When the releases of these tests were made.
EPOCH = 1700000000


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


class AptPreferencesTest(unittest.TestCase):
    """The release's stillclock.pref in an apt state that has another source too, as a user's
    has Debian's: stillclock from the release, at a version above the other's, and nothing else
    from the release, though it serves a newer one."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def repository(self, name, origin, served):
        folder = os.path.join(self.folder.name, name)
        debs = []
        for package, version in served:
            os.makedirs(os.path.join(folder, "debs", package), exist_ok=True)
            debs.append(packages.deb(os.path.join(folder, "debs", package), version, Package=package))
        with mock.patch.object(repositories, "ORIGIN", origin):
            repositories.apt_repository(folder, debs, None, None, f"file://{folder}", 1)
        return os.path.join(folder, "apt")

    def test_stillclock_comes_from_the_release_and_nothing_else_does(self):
        release = self.repository("release", "stillclock", [("stillclock", "1.0-2"), ("libfoo1", "2.0-1")])
        other = self.repository("debian", "Debian", [("stillclock", "1.0-1"), ("libfoo1", "1.0-1")])
        state = os.path.join(self.folder.name, "state")
        for sub in ("lists/partial", "cache/archives/partial", "sources.list.d", "preferences.d"):
            os.makedirs(os.path.join(state, sub))
        open(os.path.join(state, "status"), "w").close()
        with open(os.path.join(release, "stillclock.sources")) as file:
            sources = file.read()
        with open(os.path.join(state, "sources.list.d", "stillclock.sources"), "w") as file:
            # Signed-By names the key, which an unsigned repository lacks.
            file.write(re.sub(r"(?m)^Signed-By: .*$", "Trusted: yes", sources))
        with open(os.path.join(state, "sources.list.d", "debian.sources"), "w") as file:
            file.write(f"Types: deb\nURIs: file://{other}\nSuites: stable\nComponents: main\nTrusted: yes\n")
        shutil.copy(os.path.join(release, "stillclock.pref"), os.path.join(state, "preferences.d"))
        settings = {"APT::Architecture": "amd64", "Dir::State::Lists": f"{state}/lists",
                    "Dir::State::status": f"{state}/status", "Dir::Cache": f"{state}/cache",
                    "Dir::Etc::SourceList": f"{state}/none", "Dir::Etc::SourceParts": f"{state}/sources.list.d",
                    "Dir::Etc::Preferences": f"{state}/none", "Dir::Etc::PreferencesParts": f"{state}/preferences.d",
                    "Debug::NoLocking": "true", "Acquire::Languages": "none"}
        if os.geteuid() == 0:
            settings["APT::Sandbox::User"] = "root"
        with open(os.path.join(state, "apt.conf"), "w") as file:
            file.writelines(f'{name} "{value}";\n' for name, value in settings.items())
        env = dict(os.environ, APT_CONFIG=os.path.join(state, "apt.conf"), LC_ALL="C")
        subprocess.run(["apt-get", "-q", "update"], env=env, check=True, capture_output=True)
        policy = subprocess.run(["apt-cache", "policy", "stillclock", "libfoo1"], env=env, check=True,
                                capture_output=True, text=True).stdout
        candidates = dict(re.findall(r"(?m)^(\S+):\n  Installed: .*\n  Candidate: (\S+)$", policy))
        self.assertEqual(candidates, {"stillclock": "1.0-2", "libfoo1": "1.0-1"}, policy)


class ArchRepositoryTest(unittest.TestCase):
    """The Arch repository of a signed rebuild: its database lists the newest package, with
    the signature that pacman checks, and it serves the earlier release's beside it, each with
    its signature."""

    def setUp(self):
        self.keys = KeyHome()
        self.addCleanup(self.keys.close)
        self.folder = self.keys.folder.name
        self.signer = signing.Signer([self.keys.key("arch", EPOCH - 86400)], EPOCH)

    def repository(self, name, version, published=None, signer=None):
        os.makedirs(os.path.join(self.folder, name, "built"))
        package = packages.arch_package(os.path.join(self.folder, name, "built"), version)
        out = os.path.join(self.folder, name, "dist")
        repositories.arch_repository(out, [package], published, signer, "file:///srv/x", EPOCH)
        return out

    def listed(self, out):
        """{package file: its signature as the database holds it, or None}."""
        with tarfile.open(os.path.join(out, "arch", "stillclock.db")) as database:
            entries = [database.extractfile(member).read().decode() for member in database.getmembers()
                       if member.name.endswith("/desc")]
        fields = [dict(re.findall(r"%([A-Z0-9]+)%\n([^\n]*)", entry)) for entry in entries]
        return {field["FILENAME"]: field.get("PGPSIG") for field in fields}

    def test_a_rebuild_lists_the_newest_package_and_serves_each_with_its_signature(self):
        # Revision 10 sorts before revision 9 as a string: the database must still list 10.
        earlier = self.repository("one", "1.0-9", signer=self.signer)
        rebuild = self.repository("two", "1.0-10", earlier, self.signer)
        listed = self.listed(rebuild)
        self.assertEqual(list(listed), ["stillclock-1.0-10-x86_64.pkg.tar.zst"])
        with open(os.path.join(rebuild, "arch", "stillclock-1.0-10-x86_64.pkg.tar.zst.sig"), "rb") as file:
            self.assertEqual(base64.b64decode(listed["stillclock-1.0-10-x86_64.pkg.tar.zst"] or ""), file.read())
        pool = sorted(glob.glob(os.path.join(rebuild, "arch", "*.pkg.tar.zst")))
        self.assertEqual([os.path.basename(package) for package in pool],
                         ["stillclock-1.0-10-x86_64.pkg.tar.zst", "stillclock-1.0-9-x86_64.pkg.tar.zst"])
        for package in pool:
            with self.subTest(os.path.basename(package)):
                self.assertTrue(os.path.exists(package + ".sig"), "served without its signature")
                checked = subprocess.run(["gpg", "--batch", "--verify", package + ".sig", package], capture_output=True)
                self.assertEqual(checked.returncode, 0, checked.stderr)

    def test_an_unsigned_release_lists_no_signature(self):
        self.assertEqual(self.listed(self.repository("one", "1.0-1")), {"stillclock-1.0-1-x86_64.pkg.tar.zst": None})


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
