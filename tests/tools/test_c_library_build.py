"""The C library build, in-process, with stand-ins for the machine's cross toolchain, the
source fetch and Debian's rules: it is built once under a key of everything its bytes depend
on, taken while the kept .debs are the pinned ones, refused where they are not, never built
again after a failure under the same key, and handed none of the caller's build
environment."""
import contextlib
import dataclasses
import io
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from tools import ToolError, c_library_build, c_library_pin as pins, sha256_of

# The packages the intent has the build keep.
PACKAGES = ("libc6-dev", "libc6")
TOOLCHAIN = {"gcc-12-riscv64-linux-gnu": "12.2.0-13cross1", "binutils-riscv64-linux-gnu": "2.40-2",
             "linux-libc-dev-riscv64-cross": "6.1.4-1cross1"}
# What a package build exports, and make, which must not reach glibc's build.
CALLERS = {"CFLAGS": "-O0", "MAKEFLAGS": "-j99", "DEB_HOST_GNU_TYPE": "x86_64-linux-gnu",
           "DEB_BUILD_OPTIONS": "parallel=1", "SOURCE_DATE_EPOCH": "1"}


class Ended:
    """A build that has ended with STATUS, as its process."""

    def __init__(self, status):
        self.returncode = status

    def wait(self, timeout=None):
        return self.returncode


class Machine:
    """What the build meets: the installed toolchain, the fetched source, and a
    dpkg-buildpackage that notes how it was called and makes the two .debs of VARIANT."""

    def __init__(self):
        self.toolchain, self.variant, self.fails, self.builds = dict(TOOLCHAIN), "one", False, []
        self.dsc = b"Format: 1.0\nSource: glibc\nVersion: 2.36-1\n"
        self.missing = ()
        self.real_popen = subprocess.Popen

    def installed_version(self, name):
        return self.toolchain.get(name)

    def fetch(self, out, wanted):
        self.fetched = wanted
        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "glibc_2.36-1.dsc"), "wb") as file:
            file.write(self.dsc)

    def unpack(self, dsc, into):
        os.makedirs(os.path.join(into, "debian"))

    def Popen(self, command, **options):
        if command[0] != "dpkg-buildpackage":
            return self.real_popen(command, **options)
        self.builds.append((command, options["cwd"], options["env"]))
        if self.fails:
            options["stdout"].write("the build broke\n")
            options["stdout"].flush()
            return Ended(2)
        for package in PACKAGES:
            with open(os.path.join(os.path.dirname(options["cwd"]), f"{package}_2.36-1_riscv64.deb"), "w") as file:
                file.write(f"{package} {self.variant}")
        return Ended(0)

    def which(self, command):
        return None if command in self.missing else f"/usr/bin/{command}"


class BuildTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.cache = os.path.join(self.folder, "c-library")
        self.machine = Machine()
        for target, stand_in in ((c_library_build.apt, "installed_version"), (c_library_build.sources, "fetch"),
                                 (c_library_build.sources, "unpack"), (subprocess, "Popen"),
                                 (c_library_build.shutil, "which")):
            patcher = mock.patch.object(target, stand_in, getattr(self.machine, stand_in))
            patcher.start()
            self.addCleanup(patcher.stop)
        environment = mock.patch.dict(os.environ, dict(CALLERS, STILLCLOCK_C_LIBRARY_CACHE=self.cache))
        environment.start()
        self.addCleanup(environment.stop)
        self.said = io.StringIO()
        quiet = contextlib.redirect_stderr(self.said)
        quiet.__enter__()
        self.addCleanup(quiet.__exit__, None, None, None)
        self.source_pin = pins.Pin("test.pin", "2.36-1", sha256_of(self.dsc_file()), ())
        first = c_library_build.kept_or_built("riscv64", self.source_pin, PACKAGES)
        self.pin = dataclasses.replace(self.source_pin, debs=tuple(
            pins.PinnedDeb("riscv64", package, "2.36-1", sha256_of(os.path.join(first, f"{package}_2.36-1_riscv64.deb")),
                           True, "riscv64") for package in PACKAGES))

    def dsc_file(self):
        with open(os.path.join(self.folder, "dsc"), "wb") as file:
            file.write(self.machine.dsc)
        return file.name

    def build(self, pin=None):
        """The build as the sysroot asks for it; (how many times dpkg-buildpackage ran, the
        refusal or None)."""
        before = len(self.machine.builds)
        try:
            c_library_build.kept_or_built("riscv64", pin or self.pin)
            refusal = None
        except ToolError as error:
            refusal = str(error)
        return len(self.machine.builds) - before, refusal

    def kept(self):
        return sorted(name for name in os.listdir(self.cache) if not name.endswith(".log"))

    def test_debians_rules_build_libc6_alone_with_none_of_the_callers_build_environment(self):
        command, cwd, env = self.machine.builds[0]
        self.assertEqual(self.machine.fetched, [("glibc", "2.36-1")])
        for stage in ("fetched its source", "unpacked it", "building with Debian's rules and the riscv64-linux-gnu",
                      "built it"):
            self.assertRegex(self.said.getvalue(), f"(?m)^c-library: riscv64 glibc 2.36-1: {stage}")
        self.assertEqual(os.path.basename(cwd), "glibc")
        self.assertEqual(command[1:], [f"--rules-file=debian/rules -o {cwd}/stamp-dir/build_locales-all",
                                       "-a", "riscv64", "-B", "-d", "-uc", "-us"])
        self.assertEqual(env["DEB_BUILD_PROFILES"], "nobiarch nocheck stage2 cross noudeb")
        self.assertRegex(env["DEB_BUILD_OPTIONS"], r"^nocheck parallel=[0-9]+$")
        self.assertEqual((env["LC_ALL"], env["TZ"]), ("C", "UTC"))
        for name in ("CFLAGS", "MAKEFLAGS", "DEB_HOST_GNU_TYPE", "SOURCE_DATE_EPOCH"):
            self.assertNotIn(name, env)
        with open(os.path.join(self.cache, self.kept()[0], "toolchain")) as file:
            self.assertEqual(file.read(), "".join(f"{package} {version}\n" for package, version in TOOLCHAIN.items()))

    def test_it_is_built_again_exactly_when_what_its_bytes_depend_on_changes(self):
        module = os.path.join(self.folder, "c_library_build.py")
        shutil.copyfile(c_library_build.__file__, module)
        with open(module, "a") as file:
            file.write("# changed\n")
        for change, package, version in (("nothing", None, None),
                                         ("binutils", "binutils-riscv64-linux-gnu", "2.40-3"),
                                         ("gcc", "gcc-12-riscv64-linux-gnu", "12.2.0-14cross1"),
                                         ("headers", "linux-libc-dev-riscv64-cross", "6.1.4-2cross1"),
                                         ("script", None, None),
                                         ("packages", None, None)):
            with self.subTest(change):
                self.machine.toolchain = dict(TOOLCHAIN, **({package: version} if package else {}))
                # A lock that keeps libc6-dev alone must not take the folder that holds both.
                pin = dataclasses.replace(self.pin, debs=self.pin.debs[:1]) if change == "packages" else self.pin
                with mock.patch.object(c_library_build, "__file__", module if change == "script" else c_library_build.__file__):
                    self.assertEqual(self.build(pin), (0 if change == "nothing" else 1, None))
        self.assertEqual(len(self.kept()), 6, "one folder for each key that built")

    def test_a_kept_build_that_is_not_the_pinned_one_is_built_again(self):
        self.build()
        for kept in self.kept():
            with open(os.path.join(self.cache, kept, "libc6_2.36-1_riscv64.deb"), "a") as file:
                file.write("\n")
        self.assertEqual(self.build(), (1, None))

    def test_a_failed_build_is_kept_as_a_log_and_not_tried_again_under_its_key(self):
        self.machine.toolchain["binutils-riscv64-linux-gnu"] = "2.40-5"
        self.machine.fails = True
        built, refusal = self.build()
        self.assertEqual(built, 1)
        self.assertRegex(refusal, r"^the riscv64 glibc build failed; its log is .*\.failed\.log$")
        with open(refusal.rsplit(" ", 1)[1]) as log:
            self.assertIn("the build broke", log.read())
        self.machine.fails = False
        shown = len(self.said.getvalue())
        built, refusal = self.build()
        self.assertEqual(built, 0)
        self.assertIn("failed before with the same source, toolchain and script; its log is", refusal)
        self.assertIn("the build broke", self.said.getvalue()[shown:], "the failed log's last lines are not shown")

    def test_debs_with_other_bytes_than_the_pin_are_refused_kept_as_failed_and_not_kept(self):
        self.machine.toolchain["binutils-riscv64-linux-gnu"] = "2.40-4"
        self.machine.variant = "two"
        built, refusal = self.build()
        self.assertEqual(built, 1)
        self.assertIn("libc6-dev_2.36-1_riscv64.deb as built here is not the pinned libc6-dev:riscv64 2.36-1 (SHA-256 ",
                      refusal)
        self.assertEqual(len(self.kept()), 1, "the build that gave other bytes kept them")
        built, again = self.build()
        self.assertEqual(built, 0)
        self.assertIn("failed before with the same source, toolchain and script; its log is", again)

    def test_what_cannot_be_built_is_refused_before_it_starts(self):
        other_dsc = dataclasses.replace(self.pin, dsc_sha256="0000")
        self.assertEqual(self.build(other_dsc)[0], 0)
        self.assertIn("glibc_2.36-1.dsc is not the pinned one (SHA-256", self.build(other_dsc)[1])
        self.machine.missing = ("gperf",)
        self.machine.toolchain["binutils-riscv64-linux-gnu"] = "2.40-6"
        self.assertEqual(self.build(), (0, "the riscv64 glibc build needs gperf (the build root holds them)"))
        del self.machine.toolchain["binutils-riscv64-linux-gnu"]
        self.assertEqual(self.build(), (0, "binutils-riscv64-linux-gnu is not installed here (the build root holds it)"))
        self.assertEqual(self.build(self.source_pin), (0, "test.pin builds no C library for riscv64"))

    def test_the_cache_is_the_users_own_and_no_build_leaves_its_folder(self):
        self.build()
        self.assertEqual([name for name in os.listdir(self.cache) if ".partial." in name], [])
        home = os.path.join(self.folder, "home")
        for xdg, expected in ((os.path.join(self.folder, "xdg"), os.path.join(self.folder, "xdg")),
                              ("", os.path.join(home, ".cache"))):
            with self.subTest(xdg=xdg), mock.patch.dict(os.environ, STILLCLOCK_C_LIBRARY_CACHE="", XDG_CACHE_HOME=xdg,
                                                        HOME=home):
                self.assertEqual(c_library_build.cache_folder(), os.path.join(expected, "stillclock", "c-library"))
                self.assertEqual(self.build(), (1, None))


if __name__ == "__main__":
    unittest.main()
