"""c-library.pin's reader and writer, and the sources lists the tools read the archive with."""
import io
import os
import tempfile
import unittest
from contextlib import redirect_stdout
from unittest import mock

from tools import ToolError, apt, pin

PIN = """\
# A test's pin: its opening comment is kept.

glibc 2:2.36-1 aaaa

package amd64 libc6-dev 2:2.36-1 1111
package amd64 linux-libc-dev 6.1.1-1 2222
build riscv64 libc6 2:2.36-1 3333
package riscv64 linux-libc-dev-riscv64-cross 6.1.4-1cross1 4444 all
"""


class PinTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "c-library.pin")
        with open(self.path, "w") as file:
            file.write(PIN)

    def tearDown(self):
        self.folder.cleanup()

    def test_a_rewrite_of_what_was_read_gives_the_same_bytes_and_the_repositorys_pin_too(self):
        for path in (self.path, os.path.join(pin.CHECKOUT, "c-library.pin")):
            with self.subTest(path), open(path) as file:
                before = file.read()
            copy = os.path.join(self.folder.name, "copy.pin")
            with open(copy, "w") as file:
                file.write(before)
            read = pin.read(copy)
            pin.write(read)
            with open(copy) as file:
                self.assertEqual(file.read(), before)

    def test_each_line_says_how_its_deb_is_had_and_under_which_name(self):
        read = pin.read(self.path)
        self.assertEqual((read.glibc, read.dsc_sha256), ("2:2.36-1", "aaaa"))
        self.assertEqual(read.archive_architectures(), ["amd64"])
        self.assertEqual([(d.package, d.how, d.file_name) for d in read.of("riscv64")],
                         [("libc6", "built", "libc6_2.36-1_riscv64.deb"),
                          ("linux-libc-dev-riscv64-cross", "fetched", "linux-libc-dev-riscv64-cross_6.1.4-1cross1_all.deb")])

    def test_a_line_of_another_shape_is_refused_by_its_number(self):
        with open(self.path, "a") as file:
            file.write("package amd64 libc6\n")
        with self.assertRaisesRegex(ToolError, "c-library.pin:9: not a glibc, package or build line"):
            pin.read(self.path)

    def test_a_deb_with_other_bytes_is_named_with_both_hashes(self):
        deb = pin.read(self.path).built("riscv64")[0]
        built = os.path.join(self.folder.name, deb.file_name)
        with open(built, "wb") as file:
            file.write(b"other")
        with self.assertRaisesRegex(ToolError, r"libc6_2.36-1_riscv64.deb as built here is not the pinned "
                                    r"libc6:riscv64 2:2.36-1 \(SHA-256 [0-9a-f]{64}, pinned 3333\)"):
            deb.check(built, as_built=True)

    def test_the_shell_is_told_how_a_deb_is_pinned_and_refused_one_that_is_not(self):
        said = io.StringIO()
        with mock.patch.dict(os.environ, STILLCLOCK_PIN=self.path), redirect_stdout(said):
            pin.main(["how", "riscv64", "4444"])
            pin.main(["fetched", "riscv64"])
            with self.assertRaisesRegex(ToolError, "pins no amd64 .deb with SHA-256 3333"):
                pin.main(["how", "amd64", "3333"])
        self.assertEqual(said.getvalue(), "fetched\nlinux-libc-dev-riscv64-cross 6.1.4-1cross1 4444 all\n")


class SourcesListTest(unittest.TestCase):
    def test_the_machines_mirrors_serve_each_suite_for_the_index_types_asked(self):
        with tempfile.TemporaryDirectory() as folder:
            one_line = os.path.join(folder, "sources.list")
            with open(one_line, "w") as file:
                file.write("deb [signed-by=/k.gpg] http://mirror/debian bookworm main\n"
                           "deb http://mirror/debian-security bookworm-security main\n")
            with mock.patch.object(apt, "SOURCES", [one_line]):
                listed = apt.sources_for(["bookworm", "bookworm-security"], ("deb", "deb-src"))
        self.assertEqual(listed, "Types: deb deb-src\nURIs: http://mirror/debian\nSuites: bookworm\n"
                                 "Components: main\nSigned-By: /k.gpg\n\n"
                                 "Types: deb deb-src\nURIs: http://mirror/debian-security\n"
                                 "Suites: bookworm-security\nComponents: main\n")


if __name__ == "__main__":
    unittest.main()
