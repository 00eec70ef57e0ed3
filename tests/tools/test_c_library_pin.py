"""The C library's intent and lock (c-library.packages, c-library.pin): their reader and
writer, and the sources lists the tools read the archive with."""
import io
import json
import os
import tempfile
import unittest
from contextlib import redirect_stdout
from unittest import mock

from tools import CHECKOUT, ToolError, apt, architectures, c_library_pin as pin

INTENT = """\
# A test's intent: its comments are kept.
glibc 2:2.36-1
library libc6-dev libc6
headers linux-libc-dev
# built here
built riscv64
"""

PIN = """\
# A test's pin: its opening comment is kept.

glibc 2:2.36-1 aaaa

package amd64 libc6-dev 2:2.36-1 1111
package amd64 libc6 2:2.36-1 1112
package amd64 linux-libc-dev 6.1.1-1 2222
build riscv64 libc6-dev 2:2.36-1 3330
build riscv64 libc6 2:2.36-1 3333
package riscv64 linux-libc-dev-riscv64-cross 6.1.4-1cross1 4444 all
"""


class PinTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.path, self.intent_path = self.written("c-library.pin", PIN), self.written("c-library.packages", INTENT)
        # A table of two architectures of the repository's: its own and one built here.
        rows = [row for row in architectures.rows() if row["debian"] in ("amd64", "riscv64")]
        table = self.written("architectures.json", json.dumps({"architectures": rows}))
        environment = mock.patch.dict(os.environ, STILLCLOCK_ARCHITECTURES=table, STILLCLOCK_PIN=self.path,
                                      STILLCLOCK_PIN_INTENT=self.intent_path)
        environment.start()
        self.addCleanup(environment.stop)

    def written(self, name, text):
        path = os.path.join(self.folder, name)
        with open(path, "w") as file:
            file.write(text)
        return path

    def test_a_rewrite_of_what_was_read_gives_the_same_bytes_and_the_repositorys_lock_too(self):
        with mock.patch.dict(os.environ, STILLCLOCK_ARCHITECTURES="", STILLCLOCK_PIN_INTENT=""):
            repositorys = pin.read(os.path.join(CHECKOUT, "c-library.pin"))
        for path, read in ((self.path, pin.read()), (repositorys.path, repositorys)):
            with self.subTest(path), open(path) as file:
                before = file.read()
            copy = self.written("copy.pin", before)
            pin.write(pin.Pin(copy, read.glibc, read.dsc_sha256, read.debs))
            with open(copy) as file:
                self.assertEqual(file.read(), before)

    def test_each_line_says_how_its_deb_is_had_and_under_which_name(self):
        read = pin.read()
        self.assertEqual((read.glibc, read.dsc_sha256), ("2:2.36-1", "aaaa"))
        self.assertEqual(read.built_architectures(), ["riscv64"])
        self.assertEqual([(d.package, d.how, d.file_name) for d in read.of("riscv64")],
                         [("libc6-dev", "built", "libc6-dev_2.36-1_riscv64.deb"),
                          ("libc6", "built", "libc6_2.36-1_riscv64.deb"),
                          ("linux-libc-dev-riscv64-cross", "fetched", "linux-libc-dev-riscv64-cross_6.1.4-1cross1_all.deb")])

    def test_a_line_of_another_shape_is_refused_by_its_number(self):
        for path, line, refusal in ((self.path, "package amd64 libc6\n", "c-library.pin:11: not a glibc, package or build line"),
                                    # A stray word where a fetched .deb's own architecture may stand.
                                    (self.path, "package amd64 libc6 2:2.36-1 1112 stray\n",
                                     "c-library.pin:11: not a glibc, package or build line"),
                                    (self.path, "build riscv64 libc6 2:2.36-1 3333 stray\n",
                                     "c-library.pin:11: not a glibc, package or build line"),
                                    (self.path, "glibc 2:2.36-2 bbbb\n", "c-library.pin:11: a second glibc line"),
                                    (self.intent_path, "packages libc6\n",
                                     "c-library.packages:7: not a glibc, library, headers or built line"),
                                    (self.intent_path, "glibc 2:2.36-2\n",
                                     "c-library.packages names not one glibc version"),
                                    (self.intent_path, "headers linux-libc-dev stray\n",
                                     "c-library.packages names not one glibc version, the library's packages and one headers")):
            with self.subTest(refusal), open(path, "a") as file:
                file.write(line)
            with self.assertRaisesRegex(ToolError, refusal):
                pin.read()
            self.written(os.path.basename(path), PIN if path == self.path else INTENT)

    def test_a_lock_that_is_not_the_intents_is_refused_saying_what_is_wrong(self):
        for intent, lock, fault in (
                (("glibc 2:2.36-1", "glibc 2:2.36-2"), None, "it locks glibc 2:2.36-1, not 2:2.36-2"),
                (None, ("build riscv64 ", "build s390x "), "it locks amd64 s390x riscv64, not amd64 riscv64"),
                (None, ("package amd64 libc6 2:2.36-1 1112\n", ""),
                 "its amd64 lines are not libc6, libc6-dev, linux-libc-dev \\(fetched\\)"),
                (None, ("package amd64 libc6 2:2.36-1", "package amd64 libc6 2:2.36-0"),
                 "its amd64 C library is not at glibc 2:2.36-1"),
                (None, ("build riscv64 libc6-dev 2:2.36-1 3330\nbuild riscv64 libc6 2:2.36-1 3333",
                        "package riscv64 libc6-dev 2:2.36-1 3330\npackage riscv64 libc6 2:2.36-1 3333"),
                 "it fetches the riscv64 C library, which is built here"),
                # Half built, half fetched: one architecture's library is had one way.
                (None, ("build riscv64 libc6 2:2.36-1 3333", "package riscv64 libc6 2:2.36-1 3333"),
                 "its riscv64 lines are not libc6, libc6-dev, linux-libc-dev-riscv64-cross \\(built\\)"),
                (("library libc6-dev libc6", "library libc6-dev"), None, "its amd64 lines are not"),
                (("built riscv64", "built riscv64 ppc64el"), None,
                 "c-library.packages builds ppc64el, which architectures.json has not")):
            with self.subTest(fault):
                self.written("c-library.packages", INTENT.replace(*intent) if intent else INTENT)
                self.written("c-library.pin", PIN.replace(*lock) if lock else PIN)
                with self.assertRaisesRegex(ToolError, fault):
                    pin.read()
        self.written("c-library.packages", INTENT)
        self.written("c-library.pin", PIN.replace("build riscv64 libc6-dev", "build amd64 libc6-dev"))
        with self.assertRaisesRegex(ToolError, r"^c-library.pin is not the lock of c-library.packages \(its amd64 "
                                    r"lines .*\): make c-library-pin rewrites it$"):
            pin.read()

    def test_a_new_version_rewrites_the_intents_glibc_line_alone(self):
        moved = pin.set_glibc(pin.read_intent(), "2:2.36-2")
        with open(self.intent_path) as file:
            self.assertEqual(file.read(), INTENT.replace("glibc 2:2.36-1", "glibc 2:2.36-2"))
        self.assertEqual(moved, pin.read_intent())

    def test_a_deb_with_other_bytes_is_named_with_both_hashes(self):
        deb = pin.read().built("riscv64")[1]
        built = os.path.join(self.folder, deb.file_name)
        with open(built, "wb") as file:
            file.write(b"other")
        with self.assertRaisesRegex(ToolError, r"libc6_2.36-1_riscv64.deb as built here is not the pinned "
                                    r"libc6:riscv64 2:2.36-1 \(SHA-256 [0-9a-f]{64}, pinned 3333\)"):
            deb.check(built, as_built=True)

    def test_the_shell_is_told_how_a_deb_is_pinned_and_refused_one_that_is_not(self):
        said = io.StringIO()
        with redirect_stdout(said):
            pin.main(["how", "riscv64", "4444"])
            pin.main(["built-architectures"])
            with self.assertRaisesRegex(ToolError, "pins no amd64 .deb with SHA-256 3333"):
                pin.main(["how", "amd64", "3333"])
        self.assertEqual(said.getvalue(), "fetched\nriscv64\n")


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
