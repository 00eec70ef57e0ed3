"""Debian's version order, as the C library's status and rewrite take it (dpkg's own
comparison): not the order of the strings; and the kernel headers that the rewrite locks."""
import unittest

from tools import ToolError, apt, c_library


class Archive:
    """What an archive serves: {(package, architecture): [versions]}."""

    def __init__(self, served):
        self.served = served

    def versions(self, package, arch):
        return self.served.get((package, arch), [])


class VersionOrderTest(unittest.TestCase):
    def test_the_newest_is_debians_newest(self):
        cases = {
            "a higher revision, shorter as a string": (["2.36-9+deb12u15", "2.36-10"], "2.36-10"),
            "two newer security updates": (["2.36-9+deb12u9", "2.36-9+deb12u16", "2.36-9+deb12u15"], "2.36-9+deb12u16"),
            "an epoch above any upstream version": (["2.37-1", "1:2.36-1", "2.36-9+deb12u15"], "1:2.36-1"),
            "a tilde below the release": (["2.37~rc1-1", "2.36-9"], "2.37~rc1-1"),
            "one version twice": (["2.36-9", "2.36-9"], "2.36-9"),
            "none": ([], None),
        }
        for name, (versions, newest) in cases.items():
            with self.subTest(name):
                self.assertEqual(c_library.newest(versions), newest)
                self.assertEqual(c_library.newest(list(reversed(versions))), newest, "whatever the order given")

    def test_newer_is_strictly_newer(self):
        for version, than, newer in (("2.36-9+deb12u15", "2.36-9+deb12u9", True), ("2.36-9+deb12u9", "2.36-9+deb12u15", False),
                                     ("2.36-9+deb12u15", "2.36-9+deb12u15", False), ("1:2.35-1", "2.36-10", True),
                                     ("2.36-9", "2.36-9+deb12u1", False)):
            with self.subTest(version=version, than=than):
                self.assertEqual(c_library.newer(version, than), newer)
                self.assertEqual(apt.compare_versions(version, than), 0 if version == than else (1 if newer else -1))


class KernelHeadersTest(unittest.TestCase):
    def test_the_lock_takes_the_newest_headers_that_every_architecture_has(self):
        cases = {
            "one behind on one architecture": ({"amd64": ["6.1.197-1", "6.1.198-1"], "arm64": ["6.1.197-1"]}, "6.1.197-1"),
            "Debian's order, not the strings'": ({"amd64": ["6.1.99-1", "6.1.100-1"], "arm64": ["6.1.100-1", "6.1.99-1"]},
                                                 "6.1.100-1"),
            "all the same": ({"amd64": ["6.1.197-1"], "arm64": ["6.1.197-1"], "i386": ["6.1.197-1"]}, "6.1.197-1"),
        }
        for name, (served, locked) in cases.items():
            with self.subTest(name):
                archive = Archive({("linux-libc-dev", arch): versions for arch, versions in served.items()})
                self.assertEqual(c_library.headers_every_architecture_has(archive, "linux-libc-dev", list(served)), locked)
        archive = Archive({("linux-libc-dev", "amd64"): ["6.1.198-1"], ("linux-libc-dev", "arm64"): ["6.1.197-1"]})
        with self.assertRaisesRegex(ToolError, "no linux-libc-dev version is there for every architecture"):
            c_library.headers_every_architecture_has(archive, "linux-libc-dev", ["amd64", "arm64"])


if __name__ == "__main__":
    unittest.main()
