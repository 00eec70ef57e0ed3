"""The packages' revisions: a rebuild moves the Debian package, the RPM and the Arch package
to one next revision, each with an entry, and CHANGELOG.md to a section of its own."""
import datetime
import os
import re
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from tools import ToolError, revisions
from tools import CHECKOUT

WHEN = datetime.datetime(2027, 1, 4, 12, 0, tzinfo=datetime.timezone.utc)


class RevisionsTest(unittest.TestCase):
    """A copy of the project's own packaging files, in a folder of the test's."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.tree = folder.name
        for name in ("CMakeLists.txt", *revisions.FILES):
            os.makedirs(os.path.dirname(os.path.join(self.tree, name)), exist_ok=True)
            shutil.copyfile(os.path.join(CHECKOUT, name), os.path.join(self.tree, name))
        patch = mock.patch.object(revisions, "CHECKOUT", self.tree)
        patch.start()
        self.addCleanup(patch.stop)
        self.upstream = revisions.project_version()

    def read(self, name):
        with open(os.path.join(self.tree, name), encoding="utf-8") as file:
            return file.read()

    def edit(self, name, pattern, replacement):
        text = self.read(name)
        with open(os.path.join(self.tree, name), "w", encoding="utf-8") as file:
            file.write(re.sub(pattern, replacement, text, count=1, flags=re.MULTILINE))

    def debian(self, field):
        return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(self.tree, revisions.DEBIAN_CHANGELOG),
                               "-S", field], capture_output=True, text=True, check=True).stdout.strip()

    def test_every_family_moves_to_one_revision_above_all_of_theirs(self):
        debian = int(self.debian("Version").rsplit("-", 1)[1])
        # (the RPM's Release, Arch's pkgrel) before, each family's revision after.
        for rpm, arch, after in ((debian, debian, debian + 1), (debian + 2, debian, debian + 3),
                                 (debian, debian + 4, debian + 5)):
            with self.subTest(rpm=rpm, arch=arch):
                self.setUp()
                self.edit(revisions.SPEC, r"^(Release:\s*)[0-9]+", rf"\g<1>{rpm}")
                self.edit(revisions.PKGBUILD, r"^pkgrel=[0-9]+", f"pkgrel={arch}")
                self.assertEqual(revisions.rebuild("2.36-9", ["CVE-2099-1"], WHEN), f"{self.upstream}-{after}")
                self.assertEqual(self.debian("Version"), f"{self.upstream}-{after}")
                self.assertRegex(self.read(revisions.SPEC), rf"(?m)^Release:\s*{after}%")
                self.assertRegex(self.read(revisions.SPEC),
                                 rf"(?m)^%changelog\n\* Mon Jan 04 2027 .* - {self.upstream}-{after}\n- Rebuilt against glibc 2\.36-9,")
                self.assertRegex(self.read(revisions.PKGBUILD), rf"(?m)^pkgrel={after}$")

    def test_the_entries_name_the_glibc_and_each_cve_or_none(self):
        for cves in ([], ["CVE-2099-1111", "CVE-2099-22222"]):
            with self.subTest(cves=cves):
                self.setUp()
                revision = revisions.rebuild("2.36-9+deb12u99", cves, WHEN)
                # dch wraps an item onto lines of its own; each item is one line here.
                items = re.sub(r"\n {4}(?=\S)", " ", self.debian("Changes")).splitlines()[2:]
                self.assertEqual(items,
                                 ["  * Rebuilt against glibc 2.36-9+deb12u99; the status stream is unchanged.",
                                  *(f"  * glibc 2.36-9+deb12u99 fixes {cve}." for cve in cves)])
                entry = self.read(revisions.SPEC).split("%changelog\n", 1)[1].split("\n\n", 1)[0]
                self.assertEqual(re.findall(r"CVE-[0-9-]+", entry), cves)
                # The users' section stands above the newest release's, below Unreleased.
                sections = re.findall(r"(?m)^## (.*)$", self.read(revisions.CHANGELOG))
                self.assertEqual(sections[:2], ["Unreleased", f"{revision}: rebuilt against glibc 2.36-9+deb12u99"])
                section = self.read(revisions.CHANGELOG).split("## " + sections[1], 1)[1].split("\n## ", 1)[0]
                self.assertEqual(re.findall(r"CVE-[0-9-]+", section), cves)
                self.assertTrue(all(len(line) <= 92 for line in section.splitlines()))

    def test_a_package_at_another_version_than_the_project_is_not_rebuilt(self):
        self.edit("CMakeLists.txt", r"^project\(stillclock VERSION [0-9.]+", "project(stillclock VERSION 9.9.9")
        with self.assertRaisesRegex(ToolError, "not at a revision of 9.9.9, the project's version"):
            revisions.rebuild("2.36-9", [], WHEN)

    def test_a_recipe_without_its_revision_line_is_named(self):
        for name, pattern, said in ((revisions.SPEC, r"^Release:.*\n", "stillclock.spec has no numbered Release: line"),
                                    (revisions.PKGBUILD, r"^pkgrel=.*\n", "PKGBUILD has no pkgrel= line")):
            with self.subTest(name=name):
                self.setUp()
                self.edit(name, pattern, "")
                with self.assertRaisesRegex(ToolError, said):
                    revisions.rebuild("2.36-9", [], WHEN)


if __name__ == "__main__":
    unittest.main()
