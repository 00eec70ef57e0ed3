"""What a build tree's cache says, read by name whatever its type, and the archive of a tree:
every member root's, dated at the commit, with the modes it needs, and the same bytes
whatever the umask."""
import os
import subprocess
import tarfile
import tempfile
import unittest

from tools import ToolError, build_tree

CACHE = """\
# This is the CMakeCache file.
CMAKE_STRIP_FLAGS:STRING=wrong
CMAKE_STRIP:FILEPATH=/usr/bin/aarch64-linux-gnu-strip
STILLCLOCK_DEB_ARCH:INTERNAL=arm64
STILLCLOCK_SYSROOT:UNINITIALIZED=/cache/arm64=2.36
//CMAKE_PROJECT_VERSION:STATIC=0.0.0
CMAKE_PROJECT_VERSION:STATIC=1.2.0
"""

# A tree that installs what a stillclock tree does, with files standing in for the binary.
PROJECT = """\
cmake_minimum_required(VERSION 3.25)
project(fake NONE)
install(PROGRAMS stillclock DESTINATION bin)
install(FILES stillclock.1.gz DESTINATION share/man/man1)
install(FILES {notices} CHANGELOG.md DESTINATION share/doc/stillclock)
"""


class EntryTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        with open(os.path.join(self.folder.name, "CMakeCache.txt"), "w") as file:
            file.write(CACHE)

    def test_each_entry_is_read_by_its_whole_name_whatever_its_type(self):
        for name, value in (("CMAKE_STRIP", "/usr/bin/aarch64-linux-gnu-strip"), ("STILLCLOCK_DEB_ARCH", "arm64"),
                            ("STILLCLOCK_SYSROOT", "/cache/arm64=2.36"), ("CMAKE_PROJECT_VERSION", "1.2.0")):
            with self.subTest(name):
                self.assertEqual(build_tree.entry(self.folder.name, name), value)

    def test_a_missing_entry_or_tree_is_named(self):
        with self.assertRaisesRegex(ToolError, "has no STILLCLOCK_GTEST_FROM"):
            build_tree.entry(self.folder.name, "STILLCLOCK_GTEST_FROM")
        with self.assertRaisesRegex(ToolError, "/nowhere is not a configured build tree"):
            build_tree.entry("/nowhere", "CMAKE_STRIP")


class ArchiveTest(unittest.TestCase):
    def tree(self, notices="THIRD-PARTY-NOTICES"):
        source = tempfile.mkdtemp(dir=self.folder.name)
        for name, text in (("stillclock", "binary"), ("stillclock.1.gz", "page"), ("CHANGELOG.md", "changes"),
                           ("THIRD-PARTY-NOTICES", "notices")):
            with open(os.path.join(source, name), "w") as file:
                file.write(text)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as file:
            file.write(PROJECT.format(notices=notices))
        build = os.path.join(source, "build")
        subprocess.run(["cmake", "-S", source, "-B", build], check=True, capture_output=True)
        return build

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.addCleanup(os.umask, os.umask(0o022))

    def archive(self, build, out):
        return build_tree.archive(build, "stillclock-1.2.0-aarch64-linux", os.path.join(self.folder.name, out),
                                  1700000000)

    def test_every_member_is_roots_sorted_dated_and_only_the_binary_runs(self):
        with tarfile.open(self.archive(self.tree(), "out")) as archive:
            members = archive.getmembers()
        top = "stillclock-1.2.0-aarch64-linux"
        self.assertEqual([member.name for member in members], [
            top, f"{top}/bin", f"{top}/bin/stillclock", f"{top}/share", f"{top}/share/doc",
            f"{top}/share/doc/stillclock", f"{top}/share/doc/stillclock/CHANGELOG.md",
            f"{top}/share/doc/stillclock/README.md", f"{top}/share/doc/stillclock/THIRD-PARTY-NOTICES",
            f"{top}/share/man", f"{top}/share/man/man1", f"{top}/share/man/man1/stillclock.1.gz"])
        for member in members:
            with self.subTest(member.name):
                self.assertEqual((member.uid, member.gid, member.mtime), (0, 0, 1700000000))
                runs = member.isdir() or member.name.endswith("/bin/stillclock")
                self.assertEqual(member.mode, 0o755 if runs else 0o644)

    def test_the_same_tree_gives_the_same_bytes_whatever_the_umask(self):
        build = self.tree()
        first = self.archive(build, "first")
        os.umask(0o077)
        second = self.archive(build, "second")
        with open(first, "rb") as one, open(second, "rb") as other:
            self.assertEqual(one.read(), other.read())

    def test_a_tree_without_its_notices_gives_no_archive(self):
        build = self.tree(notices="")
        with self.assertRaisesRegex(ToolError, "has no THIRD-PARTY-NOTICES"):
            self.archive(build, "out")


if __name__ == "__main__":
    unittest.main()
