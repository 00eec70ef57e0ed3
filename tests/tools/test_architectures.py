"""The architectures table and what must agree with it (docs/architectures.md lists the edits
that a new row takes): CMake's presets (which CMake reads itself), the toolchain files, the
build root's cross toolchains, the lintian overrides and the PKGBUILD, and the shell's
reading of it."""
import io
import json
import os
import re
import tempfile
import unittest
from contextlib import redirect_stdout

from tools import CHECKOUT, ToolError, architectures, build_root_lock as lock


class TableTest(unittest.TestCase):
    def test_every_row_has_a_preset_of_its_own_with_its_toolchain_file(self):
        with open(os.path.join(CHECKOUT, "CMakePresets.json")) as file:
            presets = json.load(file)
        configure = {p["name"]: p for p in presets["configurePresets"]}
        rows = architectures.rows()
        self.assertEqual(len({row["preset"] for row in rows}), len(rows), "two rows share a preset")
        for row in rows:
            with self.subTest(row["preset"]):
                preset = configure[row["preset"]]
                self.assertEqual(preset["binaryDir"], "${sourceDir}/build/" + row["preset"])
                for kind in ("buildPresets", "testPresets"):
                    self.assertIn({"name": row["preset"], "configurePreset": row["preset"]},
                                  [{k: p[k] for k in ("name", "configurePreset")} for p in presets[kind]
                                   if not p.get("hidden")])
                toolchain = "native" if row["triplet"] is None else row["triplet"]
                self.assertEqual(preset["toolchainFile"], "${sourceDir}/cmake/%s.cmake" % toolchain)
                if row["triplet"]:
                    with open(os.path.join(CHECKOUT, "cmake", toolchain + ".cmake")) as file:
                        self.assertEqual(re.findall(r"set\(stillclock_architecture (\S+)\)", file.read()), [row["debian"]])

    def test_the_shell_gets_the_fields_it_names_of_the_rows_it_picks(self):
        said = io.StringIO()
        with redirect_stdout(said):
            architectures.main(["--where", "debian=armhf", "uname", "emulator"])
            architectures.main(["--where", "debian=amd64", "preset", "emulator", "triplet"])
        self.assertEqual(said.getvalue(), "armv7l\tqemu-arm\nnative\t-\t-\n")
        with self.assertRaisesRegex(ToolError, "usage"):
            architectures.main(["machine"])

    def test_the_lintian_overrides_cover_each_architecture_as_the_table_links_it(self):
        with open(os.path.join(CHECKOUT, "packaging", "debian", "stillclock.lintian-overrides")) as file:
            overridden = {tag: set(names.split()) for names, tag in
                          re.findall(r"^stillclock \[([a-z0-9 ]+)\]: (\S+)", file.read(), re.MULTILINE)}
        for row in architectures.rows():
            tag = {"static": "statically-linked-binary", "static-pie": "shared-library-lacks-prerequisites"}[row["link"]]
            with self.subTest(row["debian"]):
                self.assertIn(row["debian"], overridden[tag])

    def test_the_pkgbuild_names_each_architecture_as_pacman_does(self):
        with open(os.path.join(CHECKOUT, "packaging", "arch", "PKGBUILD")) as file:
            named = re.search(r"^arch=\(([^)]*)\)", file.read(), re.MULTILINE)[1]
        self.assertEqual(re.findall(r"'([^']+)'", named), [row["alpm"] for row in architectures.rows() if row["alpm"]])

    def test_the_build_root_holds_each_rows_cross_toolchain_and_no_other(self):
        # Debian's cross toolchain of a triplet: its compilers and binutils by the triplet, its
        # runtimes by the Debian architecture, every one locked; g++-TRIPLET, the front end
        # that CMake's toolchain file names, floating.
        intent = lock.read_intent()
        cross = re.compile(r"(?:g\+\+|gcc|cpp)-\d+-(.+)|binutils-(.+-linux-gnu.*)|lib.+-(.+)-cross")
        locked = {name for name in intent.locked if cross.fullmatch(name)}
        wanted = set()
        for row in architectures.rows():
            if row["triplet"] is None:
                # The machine's own binutils, which Debian names as a triplet too.
                wanted.add(f"binutils-{row['processor'].replace('_', '-')}-linux-gnu")
                continue
            triplet, debian = row["triplet"], row["debian"]
            wanted |= {f"gcc-12-{triplet}", f"g++-12-{triplet}", f"cpp-12-{triplet}", f"binutils-{triplet}",
                       f"libgcc-12-dev-{debian}-cross", f"libstdc++-12-dev-{debian}-cross",
                       f"libgcc-s1-{debian}-cross", f"libstdc++6-{debian}-cross"}
            with self.subTest(row["preset"]):
                self.assertIn(f"g++-{triplet}", intent.floating)
        self.assertEqual(sorted(locked - wanted), [], "a cross toolchain in the build root that no row builds with")
        self.assertEqual(sorted(wanted - locked), [], "a row whose cross toolchain the build root does not lock")

    def test_a_row_without_every_field_is_refused(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as table:
            json.dump({"architectures": [{"preset": "ppc64el", "debian": "ppc64el"}]}, table)
            table.flush()
            with self.assertRaisesRegex(ToolError, "the row of ppc64el has not the fields"):
                architectures.rows(table.name)


if __name__ == "__main__":
    unittest.main()
