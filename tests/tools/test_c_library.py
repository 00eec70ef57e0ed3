"""The pinned C library's tools in-process, through the real apt against small archives of
the test's own (tests/tools/archives.py): the status's answers, the lock's rewrites, the
sysroot taking exactly the pinned .debs and refusing what is not, by name, the C library
built from its source (with a stand-in for Debian's rules alone) and the sysroot of it, and
the update of a committed tree to a newer glibc, every file put back where a step fails."""
import contextlib
import io
import json
import os
import shutil
import subprocess
import tempfile
import unittest
from unittest import mock

from tests.tools import packages
from tests.tools.archives import CROSS_LINUX, LINUX, Archive
from tools import CHECKOUT, c_library, c_library_build, revisions, sha256_of, sysroot
from tools.__main__ import main

INTENT = "glibc 2.36-1\nlibrary libc6-dev libc6\nheaders linux-libc-dev\n"
# The cross toolchain that builds a C library here, as dpkg would say it is installed.
TOOLCHAIN = {"gcc-12-{}": "12.2.0-13cross1", "binutils-{}": "2.40-2", "linux-libc-dev-{}-cross": CROSS_LINUX}
TRIPLETS = {"arm64": "aarch64-linux-gnu", "riscv64": "riscv64-linux-gnu"}


def table(path, *architectures):
    with open(os.path.join(CHECKOUT, "architectures.json")) as file:
        rows = json.load(file)["architectures"]
    with open(path, "w") as file:
        json.dump({"architectures": [row for row in rows if row["debian"] in architectures]}, file)


def write(path, text):
    with open(path, "w") as file:
        file.write(text)
    return path


def read(path):
    with open(path) as file:
        return file.read()


class Rules:
    """Debian's rules as the C library's build runs them, stood in for: in the source tree that
    dpkg-source unpacked, dpkg-buildpackage makes libc6-dev and libc6 beside it. Every other
    command runs as it is."""

    def __init__(self):
        self.real = subprocess.Popen
        self.builds = 0

    def Popen(self, command, **options):
        if command[0] != "dpkg-buildpackage":
            return self.real(command, **options)
        self.builds += 1
        tree = options["cwd"]
        arch = command[command.index("-a") + 1]
        version = subprocess.run(["dpkg-parsechangelog", "-S", "Version"], cwd=tree, capture_output=True,
                                 text=True, check=True).stdout.strip()
        # Asked with none of a package build's DEB_* variables, which dpkg-architecture would take.
        multiarch = subprocess.run(["dpkg-architecture", f"-a{arch}", "-qDEB_HOST_MULTIARCH"], capture_output=True,
                                   text=True, env={k: v for k, v in os.environ.items() if not k.startswith("DEB_")}
                                   ).stdout.strip()
        for package in ("libc6-dev", "libc6"):
            made = packages.deb(tempfile.mkdtemp(dir=os.path.dirname(tree)), version,
                                {f"usr/lib/{multiarch}/{package}.a": f"{package} one\n".encode()},
                                Package=package, Architecture=arch, Source="glibc")
            os.rename(made, os.path.join(os.path.dirname(tree), os.path.basename(made)))
        return self.real(["true"], **{k: v for k, v in options.items() if k in ("stdout", "stderr")})

    @staticmethod
    def installed_version(name):
        for pattern, version in TOOLCHAIN.items():
            for arch, triplet in TRIPLETS.items():
                if name in (pattern.format(triplet), pattern.format(arch)):
                    return version
        return None


class Archives(unittest.TestCase):
    """The archives, made once; each test's own intent, lock, caches and stand-ins."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        cls.archives = {name: Archive(cls.root, name, *entries) for name, entries in {
            "now": ["amd64=2.36-1", "arm64=2.36-1", "source=2.36-1"],
            "empty": [],
            "newer-everywhere": ["amd64=2.36-1", "arm64=2.36-1", "amd64=2.36-2", "arm64=2.36-2", "source=2.36-1",
                                 "source=2.36-2"],
            "newer-twice": ["amd64=2.36-2", "arm64=2.36-2", "amd64=2.36-3", "arm64=2.36-3", "source=2.36-2",
                            "source=2.36-3"],
            "newer-on-amd64": ["amd64=2.36-1", "arm64=2.36-1", "amd64=2.36-2", "source=2.36-2"],
            "newer-on-arm64": ["amd64=2.36-1", "arm64=2.36-1", "arm64=2.36-2", "source=2.36-2"],
            "newer-without-source": ["amd64=2.36-2", "arm64=2.36-2", "source=2.36-1"],
            # Debian orders 2.36-10 above 2.36-9, where a string sort would not.
            "newer-in-debian-order": ["amd64=2.36-9", "arm64=2.36-9", "amd64=2.36-10", "arm64=2.36-10",
                                      "source=2.36-9", "source=2.36-10"],
        }.items()}
        write(os.path.join(cls.root, "unreadable.sources"), f"deb [trusted=yes] file:{cls.root}/nowhere test main\n")
        cls.archives["now"].cross_headers("riscv64", TRIPLETS["riscv64"])
        cls.archives["newer-on-amd64"].cross_headers("arm64", TRIPLETS["arm64"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root)

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.work = folder.name
        table(self.at("architectures.json"), "amd64", "arm64")
        self.pin_text = "glibc 2.36-1\n" + "".join(
            f"package {arch} {package} {version} {sha256_of(self.served('now', f'{package}_{version}_{arch}.deb'))}\n"
            for arch in ("amd64", "arm64")
            for package, version in (("libc6-dev", "2.36-1"), ("libc6", "2.36-1"), ("linux-libc-dev", LINUX)))
        self.env = {"STILLCLOCK_ARCHITECTURES": self.at("architectures.json"),
                    "STILLCLOCK_PIN_INTENT": write(self.at("intent"), INTENT),
                    "STILLCLOCK_PIN": write(self.at("pin"), self.pin_text),
                    "STILLCLOCK_SOURCE_CACHE": self.at("sources"), "STILLCLOCK_SYSROOT_CACHE": self.at("sysroots"),
                    "STILLCLOCK_C_LIBRARY_CACHE": self.at("c-library"), "PYTHONDONTWRITEBYTECODE": "1"}
        self.rules = Rules()
        for patch in (mock.patch.dict(os.environ, self.env),
                      mock.patch.object(subprocess, "Popen", self.rules.Popen),
                      mock.patch.object(c_library_build.apt, "installed_version", Rules.installed_version)):
            patch.start()
            self.addCleanup(patch.stop)

    def at(self, name):
        return os.path.join(self.work, name)

    def served(self, archive, name):
        return self.archives[archive].path(name)

    def tool(self, archive, *verb):
        """python3 -m tools VERB... against ARCHIVE; (exit status, what it said)."""
        sources = self.archives[archive].sources if archive in self.archives else os.path.join(self.root, f"{archive}.sources")
        said = io.StringIO()
        with mock.patch.dict(os.environ, STILLCLOCK_APT_SOURCES=sources), contextlib.redirect_stdout(said), \
                contextlib.redirect_stderr(said):
            status = main(list(verb))
        return status, said.getvalue()


class CLibraryTest(Archives):
    def test_the_status_says_whether_a_newer_glibc_can_be_released_for_every_architecture(self):
        # arm64 has a cross toolchain here, so a version that only it lacks is built for it;
        # amd64, this machine's own architecture, has none.
        cases = [("now", 0, "arm64: pinned 2.36-1; newest 2.36-1, the pinned one is up to date", ", newer,"),
                 ("newer-everywhere", 3, "glibc 2.36-2 can be released for every architecture:", None),
                 ("newer-twice", 3, "glibc 2.36-3 can be released for every architecture:", "glibc 2.36-2 can"),
                 ("newer-on-amd64", 3, "glibc 2.36-2 can be released for every architecture (arm64 built from its "
                  "source):", None),
                 ("newer-on-arm64", 0, "arm64: pinned 2.36-1; newest 2.36-2, newer, and its source can be fetched",
                  "architecture:"),
                 ("newer-without-source", 0, "arm64: pinned 2.36-1; newest 2.36-2, newer, and its source cannot be "
                  "fetched", "architecture:"),
                 ("newer-in-debian-order", 3, "glibc 2.36-10 can be released for every architecture:", "glibc 2.36-9 can"),
                 ("unreadable", 1, "c-library: apt-get update could not read the archive", "pinned")]
        for archive, status, holds, lacks in cases:
            with self.subTest(archive):
                shutil.rmtree(self.at("sources"), ignore_errors=True)
                found, said = self.tool(archive, "c-library", "status")
                self.assertEqual(found, status, said)
                self.assertIn(holds, said)
                if lacks:
                    self.assertNotIn(lacks, said)

    def expected_pin(self, archive, version, built=()):
        text = f"# the test's pin\n\nglibc {version} {sha256_of(self.served(archive, f'glibc_{version}.dsc'))}\n\n"
        for arch in ("amd64", "arm64"):
            if arch in built:
                for package in ("libc6-dev", "libc6"):
                    deb = next(os.path.join(folder, f"{package}_{version}_{arch}.deb")
                               for folder in sorted(os.scandir(self.at("c-library")), key=lambda e: e.name)
                               if folder.name.startswith(f"{arch}-{version}-") and folder.is_dir())
                    text += f"build {arch} {package} {version} {sha256_of(deb)}\n"
                headers = f"linux-libc-dev-{arch}-cross_{CROSS_LINUX}_all.deb"
                text += f"package {arch} linux-libc-dev-{arch}-cross {CROSS_LINUX} {sha256_of(self.served(archive, headers))} all\n"
                continue
            for package, at in (("libc6-dev", version), ("libc6", version), ("linux-libc-dev", LINUX)):
                text += f"package {arch} {package} {at} {sha256_of(self.served(archive, f'{package}_{at}_{arch}.deb'))}\n"
        return text

    def test_the_lock_is_rewritten_from_what_the_archive_serves_or_refused_as_it_was(self):
        write(self.env["STILLCLOCK_PIN"], "# the test's pin\n" + self.pin_text)
        self.assertEqual(self.tool("newer-everywhere", "c-library", "pin", "2.36-2")[0], 0)
        self.assertEqual(read(self.env["STILLCLOCK_PIN"]), self.expected_pin("newer-everywhere", "2.36-2"))
        self.assertEqual(read(self.env["STILLCLOCK_PIN_INTENT"]), INTENT.replace("2.36-1", "2.36-2"))
        before = read(self.env["STILLCLOCK_PIN"]), read(self.env["STILLCLOCK_PIN_INTENT"])
        shutil.rmtree(self.at("sources"))
        status, said = self.tool("newer-without-source", "c-library", "pin", "2.36-2")
        self.assertEqual(status, 1)
        self.assertIn("the source of glibc 2.36-2 cannot be fetched, so no release could hold it", said)
        self.assertEqual((read(self.env["STILLCLOCK_PIN"]), read(self.env["STILLCLOCK_PIN_INTENT"])), before)
        # Given no version, the lock is rewritten for the intent's: here, the same bytes.
        self.assertEqual(self.tool("newer-everywhere", "c-library", "pin")[0], 0)
        self.assertEqual(read(self.env["STILLCLOCK_PIN"]), self.expected_pin("newer-everywhere", "2.36-2"))

    def test_an_architecture_the_archive_does_not_serve_the_version_for_is_built_from_its_source(self):
        write(self.env["STILLCLOCK_PIN"], "# the test's pin\n" + self.pin_text)
        status, said = self.tool("newer-on-amd64", "c-library", "pin", "2.36-2")
        self.assertEqual(status, 0, said)
        self.assertIn("arm64 built from its source", said)
        self.assertEqual(read(self.env["STILLCLOCK_PIN"]), self.expected_pin("newer-on-amd64", "2.36-2", built=["arm64"]))
        # The status still asks the archive for the arm64 that the lock builds.
        self.assertIn("arm64: pinned 2.36-2; newest 2.36-3, newer", self.tool("newer-twice", "c-library", "status")[1])
        # Where this machine's own architecture lacks it, nothing can build it.
        before = read(self.env["STILLCLOCK_PIN"])
        write(self.env["STILLCLOCK_PIN_INTENT"], INTENT)
        status, said = self.tool("newer-on-arm64", "c-library", "pin", "2.36-2")
        self.assertEqual(status, 1)
        self.assertIn("the archive has no libc6-dev 2.36-2 for amd64", said)
        self.assertEqual((read(self.env["STILLCLOCK_PIN"]), read(self.env["STILLCLOCK_PIN_INTENT"])), (before, INTENT))

    def sysroot(self, archive="now", arch="arm64"):
        status, said = self.tool(archive, "sysroot", arch)
        return status, said, os.path.join(self.at("sysroots"), f"{arch}-2.36-1")

    def test_a_sysroot_takes_the_pinned_debs_and_refuses_a_kept_one_that_is_not_them_by_name(self):
        status, said, made = self.sysroot()
        self.assertEqual(status, 0, said)
        record = sysroot.read_record(made)
        for package, version in (("libc6-dev", "2.36-1"), ("libc6", "2.36-1"), ("linux-libc-dev", LINUX)):
            with self.subTest(package):
                self.assertTrue(os.path.getsize(os.path.join(made, "usr/share/doc", package, "copyright")))
                self.assertEqual((record[package].sha256, record[package].how),
                                 (sha256_of(self.served("now", f"{package}_{version}_arm64.deb")), "fetched"))
        kept = self.at("kept")
        shutil.copytree(made, kept, symlinks=True)
        with open(os.path.join(made, sysroot.RECORD, "debs", "libc6_2.36-1.deb"), "a") as file:
            file.write("\n")
        # With no archive to fetch it from again, that is the end; with one, it is made anew.
        status, said, _ = self.sysroot("empty")
        self.assertEqual(status, 1)
        self.assertIn("libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1", said)
        self.assertIn("sysroot: cannot fetch libc6-dev:arm64 2.36-1 for the arm64 sysroot: E: ", said)
        self.assertEqual(self.sysroot()[0], 0)
        shutil.rmtree(made)
        shutil.copytree(kept, made, symlinks=True)
        packages = os.path.join(made, sysroot.RECORD, "packages")
        write(packages, "".join(line for line in read(packages).splitlines(True) if not line.startswith("linux-libc-dev ")))
        status, said, _ = self.sysroot("empty")
        self.assertEqual(status, 1)
        self.assertIn("has no line for linux-libc-dev", said)

    def test_a_fetched_package_that_is_not_the_pinned_one_stops_the_sysroot_naming_both_hashes(self):
        write(self.env["STILLCLOCK_PIN"], self.pin_text.replace(
            f"package arm64 libc6 2.36-1 {sha256_of(self.served('now', 'libc6_2.36-1_arm64.deb'))}",
            "package arm64 libc6 2.36-1 0000"))
        status, said, _ = self.sysroot()
        self.assertEqual(status, 1)
        self.assertIn(f"libc6_2.36-1.deb is not the pinned libc6:arm64 2.36-1 (SHA-256 "
                      f"{sha256_of(self.served('now', 'libc6_2.36-1_arm64.deb'))}, pinned 0000)", said)
        self.assertEqual(os.listdir(self.at("sysroots")), [])

    def test_a_c_library_built_from_its_source_makes_a_sysroot_with_the_cross_toolchains_headers(self):
        table(self.env["STILLCLOCK_ARCHITECTURES"], "amd64", "arm64", "riscv64")
        write(self.env["STILLCLOCK_PIN_INTENT"], INTENT + "built riscv64\n")
        dsc = sha256_of(self.served("now", "glibc_2.36-1.dsc"))
        pin = self.pin_text.replace("glibc 2.36-1\n", f"glibc 2.36-1 {dsc}\n")
        write(self.env["STILLCLOCK_PIN"], pin)
        status, said = self.tool("now", "c-library", "build", "--unpinned", "riscv64")
        self.assertEqual(status, 0, said)
        for stage in ("fetched its source", "unpacked it", "building with Debian's rules", "built it"):
            self.assertRegex(said, f"(?m)^c-library: riscv64 glibc 2.36-1: {stage}")
        built = said.strip().splitlines()[-1]
        for package in ("libc6-dev", "libc6"):
            pin += f"build riscv64 {package} 2.36-1 {sha256_of(os.path.join(built, f'{package}_2.36-1_riscv64.deb'))}\n"
        headers = self.served("now", f"linux-libc-dev-riscv64-cross_{CROSS_LINUX}_all.deb")
        pin += f"package riscv64 linux-libc-dev-riscv64-cross {CROSS_LINUX} {sha256_of(headers)} all\n"
        write(self.env["STILLCLOCK_PIN"], pin)
        status, said, made = self.sysroot(arch="riscv64")
        self.assertEqual(status, 0, said)
        self.assertEqual(read(os.path.join(made, "usr/lib/riscv64-linux-gnu/libc6-dev.a")), "libc6-dev one\n")
        self.assertTrue(os.path.exists(os.path.join(made, "usr/include/linux/types.h")), "the headers are not in usr/include")
        self.assertFalse(os.path.exists(os.path.join(made, "usr/riscv64-linux-gnu")), "the cross layout is left")
        self.assertEqual({package: recorded.how for package, recorded in sysroot.read_record(made).items()},
                         {"libc6-dev": "built", "libc6": "built", "linux-libc-dev-riscv64-cross": "fetched"})
        self.assertEqual(self.rules.builds, 1, "the sysroot built the C library again")


class UpdateTest(Archives):
    """make c-library-update's command in a committed tree of the test's own: the project's
    version and its packages' files, as they are here."""

    def setUp(self):
        super().setUp()
        self.tree = self.at("tree")
        os.makedirs(self.tree)
        for name in ("packaging", "CMakeLists.txt", "CHANGELOG.md", "build-root.packages"):
            copy = shutil.copytree if os.path.isdir(os.path.join(CHECKOUT, name)) else shutil.copyfile
            copy(os.path.join(CHECKOUT, name), os.path.join(self.tree, name))
        self.git("init", "-q")
        self.git("add", "-A")
        self.git("commit", "-qm", "the test's tree")
        for patch in (mock.patch.object(c_library, "CHECKOUT", self.tree), mock.patch.object(revisions, "CHECKOUT", self.tree)):
            patch.start()
            self.addCleanup(patch.stop)

    def git(self, *args):
        return subprocess.run(["git", "-C", self.tree, "-c", "user.name=test", "-c", "user.email=test@example.org", *args],
                              check=True, capture_output=True, text=True).stdout

    def assert_unchanged(self, what):
        self.assertEqual(self.git("status", "--porcelain"), "", f"{what} changed the tree")
        self.assertEqual((read(self.env["STILLCLOCK_PIN"]), read(self.env["STILLCLOCK_PIN_INTENT"])),
                         (self.pin_text, INTENT), f"{what} changed the lock or the intent")

    def test_an_update_with_nothing_to_do_or_that_cannot_be_made_changes_no_file(self):
        status, said = self.tool("now", "c-library", "update")
        self.assertEqual(status, 0, said)
        self.assertIn("nothing to update; no file was changed", said)
        self.assert_unchanged("an update with nothing newer")
        status, said = self.tool("unreadable", "c-library", "update")
        self.assertEqual(status, 1)
        self.assertIn("c-library: apt-get update could not read the archive", said)
        self.assert_unchanged("an update with no archive")
        write(os.path.join(self.tree, "notes"), "a note\n")
        status, said = self.tool("newer-everywhere", "c-library", "update")
        self.assertEqual(status, 1)
        self.assertIn("the tree has uncommitted changes (notes): commit or stash them", said)
        self.assertNotIn("amd64: ", said, "the update asked the archive before it refused the tree")
        os.remove(os.path.join(self.tree, "notes"))
        # A step that fails after the lock was rewritten (a PKGBUILD with no pkgrel) puts every
        # file back.
        pkgbuild = os.path.join(self.tree, "packaging", "arch", "PKGBUILD")
        write(pkgbuild, "".join(line for line in read(pkgbuild).splitlines(True) if not line.startswith("pkgrel=")))
        self.git("commit", "-qam", "no pkgrel")
        status, said = self.tool("newer-everywhere", "c-library", "update")
        self.assertEqual(status, 1)
        self.assertIn("PKGBUILD has no pkgrel= line", said)
        self.assertIn("the update failed; every file is as it was", said)
        self.assert_unchanged("a failed update")

    def test_an_update_locks_the_newer_glibc_and_moves_every_package_to_its_next_revision(self):
        upstream = next(line.split()[2] for line in read(os.path.join(self.tree, "CMakeLists.txt")).splitlines()
                        if line.startswith("project(stillclock VERSION"))
        debian = os.path.join(self.tree, "packaging", "debian", "changelog")
        parsed = lambda field: subprocess.run(["dpkg-parsechangelog", "-l", debian, "-S", field], check=True,
                                              capture_output=True, text=True).stdout.strip()
        following = f"{upstream}-{int(parsed('Version').rsplit('-', 1)[1]) + 1}"
        status, said = self.tool("newer-everywhere", "c-library", "update")
        self.assertEqual(status, 0, said)
        self.assertIn(f"glibc 2.36-2 locked (fixing CVE-2099-1111, CVE-2099-22222); the packages are at {following}. "
                      "Next: make check, commit, then make release PUBLISHED=", said)
        self.assertRegex(read(self.env["STILLCLOCK_PIN"]), r"(?m)^glibc 2\.36-2 [0-9a-f]{64}$")
        self.assertEqual(read(self.env["STILLCLOCK_PIN_INTENT"]), INTENT.replace("2.36-1", "2.36-2"))
        self.assertEqual(parsed("Version"), following)
        self.assertEqual(parsed("Changes").splitlines()[2:],
                         ["  * Rebuilt against glibc 2.36-2; the status stream is unchanged.",
                          "  * glibc 2.36-2 fixes CVE-2099-1111.", "  * glibc 2.36-2 fixes CVE-2099-22222."])
        spec = os.path.join(self.tree, "packaging", "rpm", "stillclock.spec")
        release = subprocess.run(["rpmspec", "-q", "--srpm", "--qf", "%{release}", spec], capture_output=True,
                                 text=True).stdout
        self.assertEqual(release, following.rsplit("-", 1)[1])
        pkgbuild = read(os.path.join(self.tree, "packaging", "arch", "PKGBUILD"))
        self.assertIn(f"\npkgrel={following.rsplit('-', 1)[1]}\n", pkgbuild)
        changelog = read(os.path.join(self.tree, "CHANGELOG.md"))
        self.assertIn(f"## Unreleased", changelog)
        self.assertIn(f"## {following}: rebuilt against glibc 2.36-2", changelog)
        self.git("commit", "-qam", "the rebuild")
        locked = read(self.env["STILLCLOCK_PIN"])
        status, said = self.tool("newer-everywhere", "c-library", "update")
        self.assertIn("nothing to update; no file was changed", said)
        self.assertEqual((self.git("status", "--porcelain"), read(self.env["STILLCLOCK_PIN"])), ("", locked))


if __name__ == "__main__":
    unittest.main()
