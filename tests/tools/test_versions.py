"""Debian's version order, as the C library's status and rewrite take it (dpkg's own
comparison): not the order of the strings."""
import unittest

from tools import apt, c_library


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


if __name__ == "__main__":
    unittest.main()
