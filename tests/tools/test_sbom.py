"""The bill of materials, in-process, from a sysroot record and a lock of the test's own: what
it names follows them, never a typed version, and the same inputs give the same bytes."""
import json
import os
import tempfile
import unittest
from unittest import mock

from tools import ToolError, build_root_lock as lock, sbom, sysroot

LOCKED = {"libstdc++-12-dev": ("12.2.0-14+deb12u1", "a" * 64), "libgcc-12-dev": ("12.2.0-14+deb12u1", "b" * 64),
          "libstdc++-12-dev-s390x-cross": ("12.2.0-14cross1", "c" * 64),
          "libgcc-12-dev-s390x-cross": ("12.2.0-14cross1", "d" * 64)}


class BillTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        os.makedirs(os.path.join(self.root, sysroot.RECORD))
        self.record("2.36-9+deb12u99")
        intent = lock.Intent(("bookworm",), tuple(LOCKED), ())
        for patch in (mock.patch.object(lock, "read_intent", return_value=intent),
                      mock.patch.object(lock, "read_lock", return_value=lock.Lock(("bookworm",), LOCKED))):
            patch.start()
            self.addCleanup(patch.stop)

    def record(self, glibc):
        with open(os.path.join(self.root, sysroot.RECORD, "packages"), "w") as file:
            file.write(sysroot.Recorded("libc6-dev", glibc, "glibc", glibc, "e" * 64, "fetched").line())

    def bill(self, arch="s390x", cross=True):
        output = os.path.join(self.root, "bill.json")
        sbom.main(["1.2.0", arch, self.root, output, *(["--cross"] if cross else [])])
        with open(output, "rb") as file:
            return file.read()

    def test_the_glibc_and_the_runtime_follow_the_record_and_the_lock(self):
        bill = json.loads(self.bill())
        named = {c["name"]: c for c in bill["components"]}
        self.assertEqual(named["glibc"]["purl"], "pkg:deb/debian/glibc@2.36-9%2Bdeb12u99?arch=source&distro=debian-12")
        self.assertEqual(named["libc6-dev"]["hashes"], [{"alg": "SHA-256", "content": "e" * 64}])
        self.assertEqual(named["libstdc++-12-dev-s390x-cross"]["purl"],
                         "pkg:deb/debian/libstdc%2B%2B-12-dev-s390x-cross@12.2.0-14cross1?arch=all&distro=debian-12")
        self.assertEqual(named["debian"], {"type": "operating-system", "bom-ref": "os", "name": "debian", "version": "12"})
        self.assertEqual(set(bill["dependencies"][0]["dependsOn"]),
                         {c["bom-ref"] for c in bill["components"] if c["type"] == "library"})
        self.record("2.36-9+deb12u100")
        self.assertIn("glibc@2.36-9%2Bdeb12u100?", json.loads(self.bill())["components"][1]["purl"])

    def test_the_native_build_names_the_native_runtime_and_the_same_inputs_give_the_same_bytes(self):
        first = self.bill("amd64", cross=False)
        self.assertEqual(first, self.bill("amd64", cross=False))
        named = {c["name"]: c for c in json.loads(first)["components"]}
        self.assertEqual(named["libgcc-12-dev"]["purl"],
                         "pkg:deb/debian/libgcc-12-dev@12.2.0-14%2Bdeb12u1?arch=amd64&distro=debian-12")

    def test_a_record_without_the_c_library_or_a_lock_without_the_runtime_is_refused(self):
        with open(os.path.join(self.root, sysroot.RECORD, "packages"), "w") as file:
            file.write(sysroot.Recorded("linux-libc-dev", "6.1-1", "linux", "6.1-1", "f" * 64, "fetched").line())
        with self.assertRaisesRegex(ToolError, "names no libc6-dev built from glibc"):
            self.bill()
        self.record("2.36-9+deb12u99")
        with self.assertRaisesRegex(ToolError, "build-root.lock has no libstdc\\+\\+-12-dev-armhf-cross"):
            self.bill("armhf")


if __name__ == "__main__":
    unittest.main()
