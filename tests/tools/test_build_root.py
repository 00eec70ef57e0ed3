"""The build root's lock and the checks that decide whether a kept root may be taken, run
in-process against small roots that the tests make: a dpkg database of a few packages, their
files and md5sums, and the stamp that a finished root carries."""
import fcntl
import hashlib
import io
import os
import subprocess
import tempfile
import unittest
from contextlib import redirect_stderr
from unittest import mock

from tools import CHECKOUT, ToolError, apt, build_root, build_root_lock as lock, namespaces

CC = b"the compiler\n"


def write(path, data, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode) as file:
        file.write(data)


def lock_held(path):
    """Whether another open file holds the flock on PATH."""
    with open(path) as file:
        try:
            fcntl.flock(file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(file, fcntl.LOCK_UN)
        return False


class SmallRoot:
    """A root holding gcc-12 12.2.0-14 (one file), make 4.3-4.1 and libc6 2.36-9, which is
    Multi-Arch: same and so has its md5sums under NAME:ARCH, as dpkg records them. STATES
    gives a package another dpkg state than "installed"."""

    def __init__(self, folder, key="k1", states=None):
        self.path = os.path.join(folder, "root")
        status = ""
        for name, version, files, listed in (("gcc-12", "12.2.0-14", {"usr/bin/gcc-12": CC}, "gcc-12"),
                                             ("make", "4.3-4.1", {"usr/bin/make": b"make\n"}, "make"),
                                             ("libc6", "2.36-9", {"usr/lib/x86_64-linux-gnu/libc.so.6": b"libc\n"},
                                              "libc6:amd64")):
            state = (states or {}).get(name, "installed")
            status += (f"Package: {name}\nStatus: install ok {state}\nArchitecture: amd64\n"
                       f"Version: {version}\n\n")
            sums = ""
            for path, data in files.items():
                write(os.path.join(self.path, path), data, "wb")
                sums += f"{hashlib.md5(data).hexdigest()}  {path}\n"
            write(os.path.join(self.path, f"var/lib/dpkg/info/{listed}.md5sums"), sums)
        write(os.path.join(self.path, "var/lib/dpkg/status"), status)
        write(os.path.join(self.path, build_root.STAMP), key + "\n")


LOCKED = {"gcc-12": ("12.2.0-14", "a" * 64), "make": ("4.3-4.1", "b" * 64)}
# The same with the root's Multi-Arch: same package.
WITH_LIBC = dict(LOCKED, libc6=("2.36-9", "c" * 64))


class KeptRootTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = SmallRoot(self.folder.name)

    def tearDown(self):
        self.folder.cleanup()

    def refusal(self, locked=WITH_LIBC, key="k1"):
        with self.assertRaises(ToolError) as refused:
            build_root.check_root(self.root.path, locked, key)
        return str(refused.exception)

    def test_a_root_that_is_the_locks_is_taken(self):
        build_root.check_root(self.root.path, WITH_LIBC, "k1")

    def test_a_root_is_refused_by_name(self):
        cases = [
            ("another version", dict(LOCKED, make=("4.3-4.2", "b" * 64)), "k1", "make 4.3-4.1, not the lock's 4.3-4.2"),
            ("a package it lacks", dict(LOCKED, cmake=("3.25.1-1", "c" * 64)), "k1", "cmake"),
            ("another key", LOCKED, "k2", "made for key k1"),
        ]
        for what, locked, key, named in cases:
            with self.subTest(what):
                self.assertIn(named, self.refusal(locked, key))

    def test_a_root_with_one_package_file_altered_is_refused_naming_the_file(self):
        write(os.path.join(self.root.path, "usr/bin/gcc-12"), b"the compiler, patched\n", "wb")
        self.assertEqual(self.refusal(), "/usr/bin/gcc-12 of gcc-12 is not the file its package installed")
        os.remove(os.path.join(self.root.path, "usr/bin/gcc-12"))
        self.assertIn("/usr/bin/gcc-12 of gcc-12", self.refusal())

    def test_a_multi_arch_packages_files_are_checked_too(self):
        # libc6, libstdc++6, libgcc-s1: their md5sums are libc6:amd64.md5sums.
        write(os.path.join(self.root.path, "usr/lib/x86_64-linux-gnu/libc.so.6"), b"another libc\n", "wb")
        self.assertEqual(self.refusal(), "/usr/lib/x86_64-linux-gnu/libc.so.6 of libc6 is not the file its package installed")

    def test_a_half_installed_package_is_not_installed(self):
        for state in ("half-installed", "unpacked", "half-configured"):
            with self.subTest(state), tempfile.TemporaryDirectory() as folder:
                self.root = SmallRoot(folder, states={"make": state})
                self.assertEqual(self.refusal(), "it holds make (none), not the lock's 4.3-4.1")

    def test_an_unfinished_root_is_refused(self):
        os.remove(os.path.join(self.root.path, build_root.STAMP))
        self.assertEqual(self.refusal(), "it was never finished")

    def test_the_downloads_are_checked_against_the_lock(self):
        archives = os.path.join(self.root.path, "var/cache/apt/archives")
        deb = b"gcc's package\n"
        write(os.path.join(archives, "gcc-12_12.2.0-14_amd64.deb"), deb, "wb")
        index = os.path.join(self.root.path, "var/lib/apt/lists/mirror_bookworm_main_binary-amd64_Packages")
        write(index, f"Package: make\nVersion: 4.3-4.1\nSHA256: {'b' * 64}\n\n")
        locked = dict(LOCKED, **{"gcc-12": ("12.2.0-14", hashlib.sha256(deb).hexdigest())})
        build_root.check_downloads(self.root.path, locked)
        self.assertEqual(os.listdir(archives), [], "the .debs are not kept in the root")
        for what, changed in (("a kept .deb", {"gcc-12": ("12.2.0-14", "f" * 64)}),
                              ("an essential one, by the index", {"make": ("4.3-4.1", "e" * 64)})):
            with self.subTest(what):
                write(os.path.join(archives, "gcc-12_12.2.0-14_amd64.deb"), deb, "wb")
                write(index, f"Package: make\nVersion: 4.3-4.1\nSHA256: {'b' * 64}\n\n")
                with self.assertRaisesRegex(ToolError, "not the lock's"):
                    build_root.check_downloads(self.root.path, dict(locked, **changed))


INTENT = """# what the root holds
suite bookworm
suite bookworm-security
locked gcc-12 make
floating qemu-user
"""


class LockTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.intent_path = os.path.join(self.folder.name, "build-root.packages")
        self.lock_path = os.path.join(self.folder.name, "build-root.lock")
        write(self.intent_path, INTENT)
        self.intent = lock.read_intent(self.intent_path)

    def tearDown(self):
        self.folder.cleanup()

    def test_the_lock_written_is_the_lock_read(self):
        self.assertEqual(self.intent, lock.Intent(("bookworm", "bookworm-security"), ("gcc-12", "make"), ("qemu-user",)))
        lock.write_lock(self.intent.suites, LOCKED, self.lock_path)
        self.assertEqual(lock.read_lock(self.intent, self.lock_path).packages, LOCKED)

    def test_a_lock_that_is_not_the_intents_is_refused(self):
        for what, packages in (("a package less", {"make": LOCKED["make"]}),
                               ("a package more", dict(LOCKED, cmake=("1", "c" * 64)))):
            with self.subTest(what):
                lock.write_lock(self.intent.suites, packages, self.lock_path)
                with self.assertRaisesRegex(ToolError, "make build-root-lock rewrites it"):
                    lock.read_lock(self.intent, self.lock_path)
        write(self.lock_path, "suite bookworm\nsuite bookworm-security\npackage make 4.3-4.1 short\n")
        with self.assertRaisesRegex(ToolError, "build-root.lock:3: not a suite or package line"):
            lock.read_lock(self.intent, self.lock_path)

    def test_one_character_changed_in_the_lock_changes_the_roots_key(self):
        lock.write_lock(self.intent.suites, LOCKED, self.lock_path)
        before = build_root.key([self.intent_path, self.lock_path])
        with open(self.lock_path) as file:
            text = file.read()
        write(self.lock_path, text.replace("4.3-4.1", "4.3-4.2"))
        self.assertNotEqual(build_root.key([self.intent_path, self.lock_path]), before)

    def test_the_roots_key_takes_in_the_code_that_reads_the_lock_and_writes_the_roots_sources(self):
        # Either may change what a root holds: another reading of the lock, other suites.
        before = build_root.key()
        real_open = open

        def lock_reader_changed(path, *args, **options):
            if os.path.realpath(path) == os.path.realpath(lock.__file__):
                return io.BytesIO(b"another reader of the lock\n")
            return real_open(path, *args, **options)

        with mock.patch.object(build_root, "open", lock_reader_changed, create=True):
            self.assertNotEqual(build_root.key(), before, "the lock's reader is not in the key")
        with mock.patch.object(apt, "sources_for", lambda suites: "Types: deb\n"):
            self.assertNotEqual(build_root.key(), before, "the root's sources are not in the key")
        self.assertEqual(build_root.key(), before)


class TakeOrMakeTest(unittest.TestCase):
    """A kept root is taken when it is the lock's, and made anew, saying why, when not."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.cache = os.path.join(self.folder.name, "cache")
        patches = [mock.patch.dict(os.environ, XDG_CACHE_HOME=self.cache),
                   mock.patch.object(os, "geteuid", return_value=0),
                   mock.patch.object(build_root.shutil, "which", return_value="/usr/bin/mmdebstrap"),
                   mock.patch.object(build_root, "key", return_value="k1"),
                   mock.patch.object(lock, "read_intent", return_value=lock.Intent(("bookworm",), tuple(LOCKED), ())),
                   mock.patch.object(lock, "read_lock", return_value=lock.Lock(("bookworm",), LOCKED))]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)
        self.made = []
        # A root is made where none is (a refused one must be gone by then, or the made one
        # could not take its name), and only while this run holds the roots' lock: two runs
        # must not make one root side by side.
        made_patch = mock.patch.object(build_root, "make_root", side_effect=lambda root, *_: self.made.append(
            (root if not os.path.lexists(root) else f"{root}, over the refused one")
            + ("" if lock_held(os.path.join(os.path.dirname(root), ".lock")) else ", with no lock held")))
        namespace_patch = mock.patch.object(namespaces, "user_namespace", return_value=[])
        namespace_patch.start()
        self.addCleanup(namespace_patch.stop)
        made_patch.start()
        self.addCleanup(made_patch.stop)
        self.addCleanup(self.folder.cleanup)
        self.kept = os.path.join(self.cache, "stillclock", "build-root", "k1")

    def take(self):
        said = io.StringIO()
        with redirect_stderr(said):
            path = build_root.take_or_make()
        return path, said.getvalue()

    def test_a_root_of_the_lock_is_taken_and_another_made_anew(self):
        path, said = self.take()
        self.assertEqual((path, self.made), (self.kept, [self.kept]), "nothing kept: it is made")
        os.rename(SmallRoot(self.folder.name).path, self.kept)
        self.made.clear()
        path, said = self.take()
        self.assertEqual((path, self.made), (self.kept, []))
        self.assertIn("took the kept root", said)
        write(os.path.join(self.kept, "usr/bin/make"), b"another make\n", "wb")
        path, said = self.take()
        self.assertEqual(self.made, [self.kept])
        self.assertIn("is refused: /usr/bin/make of make is not the file its package installed; making it anew", said)

    def test_only_the_roots_of_other_keys_that_no_run_took_for_a_week_are_removed(self):
        folder = os.path.dirname(self.kept)
        for other, days in (("old", 8), ("recent", 6), ("k1", 30)):
            made = SmallRoot(os.path.join(self.folder.name, other), key=other)
            os.makedirs(folder, exist_ok=True)
            os.rename(made.path, os.path.join(folder, other))
            when = build_root.time.time() - days * 86400
            os.utime(os.path.join(folder, other, build_root.STAMP), (when, when))
        # What a failed make leaves beside the roots is no root, and no reason to stop.
        write(os.path.join(folder, "k0.partial.log"), "mmdebstrap failed\n")
        self.take()
        self.assertEqual(sorted(os.listdir(folder)), [".lock", "k0.partial.log", "k1", "recent"])


class RemoveTest(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "mounting a file system in the root takes root")
    def test_a_half_made_root_is_never_removed_across_a_file_system_still_mounted_in_it(self):
        # As mmdebstrap, ended half way, may leave /proc, /sys or /dev mounted in the root.
        with tempfile.TemporaryDirectory() as folder:
            script = ('mkdir -p "$1/root/dev" && mount -t tmpfs tmpfs "$1/root/dev" && touch "$1/root/dev/null" && '
                      'python3 -c "import sys; from tools import ToolError, build_root\n'
                      'try: build_root.remove(sys.argv[1] + \'/root\', [])\n'
                      'except ToolError as e: print(e)" "$1" && test -e "$1/root/dev/null" && echo kept')
            done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", folder],
                                  capture_output=True, text=True, cwd=CHECKOUT)
        self.assertEqual(done.stdout, f"cannot remove {folder}/root: is something still mounted in it?\nkept\n", done.stderr)


class RunInsideTest(unittest.TestCase):
    """What the command inside the root is given of the caller's: the release's settings, the
    project's own overrides and the earlier release's folder, bound where it lies outside the
    checkout; nothing else."""

    def entered(self, published):
        caller = {"PATH": "/opt/bin:/usr/bin", "HOME": os.path.expanduser("~"), "SIGNING_KEY": "K", "PUBLISHED": published,
                  "REPOSITORY_URL": "https://r", "SOURCE_DATE_EPOCH": "5", "STILLCLOCK_PIN": "/p",
                  "STILLCLOCK_BUILD_ROOT": "outer", "CFLAGS": "-O0", "LD_PRELOAD": "/x.so"}
        with tempfile.TemporaryDirectory() as cache, mock.patch.dict(os.environ, caller, clear=True), \
                mock.patch.dict(os.environ, XDG_CACHE_HOME=cache), \
                mock.patch.object(build_root.subprocess, "run", return_value=subprocess.CompletedProcess([], 3)) as ran:
            self.assertEqual(build_root.run_inside("/roots/abc", ["make", "release"]), 3)
        (command,), options = ran.call_args
        return command, options["env"]

    def test_the_release_settings_reach_the_command_and_nothing_else_does(self):
        command, env = self.entered("/srv/releases/dist")
        self.assertEqual({name: env.get(name) for name in ("SIGNING_KEY", "PUBLISHED", "REPOSITORY_URL",
                                                           "SOURCE_DATE_EPOCH", "STILLCLOCK_PIN")},
                         {"SIGNING_KEY": "K", "PUBLISHED": "/srv/releases/dist", "REPOSITORY_URL": "https://r",
                          "SOURCE_DATE_EPOCH": "5", "STILLCLOCK_PIN": "/p"})
        self.assertEqual((env["STILLCLOCK_BUILD_ROOT"], env["PATH"]), ("abc", "/usr/sbin:/usr/bin:/sbin:/bin"))
        self.assertNotIn("CFLAGS", env)
        self.assertNotIn("LD_PRELOAD", env)
        self.assertEqual(command[-3:], ["/srv/releases/dist", "make", "release"])

    def test_an_earlier_release_in_the_checkout_is_not_bound_again(self):
        command, env = self.entered(os.path.join(CHECKOUT, "dist"))
        self.assertEqual(env["PUBLISHED"], os.path.join(CHECKOUT, "dist"))
        self.assertEqual(command[-3:], ["", "make", "release"])


class SourcesTest(unittest.TestCase):
    def test_each_suite_comes_from_its_own_mirror_with_its_keyring(self):
        mirrors = [apt.Mirror("http://mirror/debian", "/k.gpg", False),
                   apt.Mirror("http://mirror/debian-security", "/k.gpg", True)]
        with mock.patch.object(apt, "machine_mirrors", return_value=mirrors):
            text = apt.sources_for(["bookworm", "bookworm-security"])
        self.assertEqual(text, "Types: deb\nURIs: http://mirror/debian\nSuites: bookworm\nComponents: main\n"
                         "Signed-By: /k.gpg\n\nTypes: deb\nURIs: http://mirror/debian-security\n"
                         "Suites: bookworm-security\nComponents: main\nSigned-By: /k.gpg\n")

    def test_the_machines_mirrors_are_read_from_both_formats(self):
        # Neither a comment, nor a source list, nor a flat repository (autopkgtest adds one to
        # the build root while it runs), nor a disabled stanza is a mirror.
        one_line = ("deb [trusted=yes] file:///tmp/autopkgtest.x/binaries /\n"
                    "deb [arch=amd64 signed-by=/a.gpg] http://a/debian trixie main\n# deb http://x y z\n")
        deb822 = ("Types: deb\nURIs: file:///tmp/flat\nSuites: /\n\n"
                  "Types: deb deb-src\nURIs: http://b/debian-security\nSuites: trixie-security\n"
                  "Components: main\nSigned-By: /b.gpg\n\nTypes: deb-src\nURIs: http://c/\nSuites: x\n\n"
                  "Types: deb\nURIs: http://disabled/debian\nSuites: trixie\nEnabled: no\n")
        self.assertEqual(list(apt._one_line_mirrors(one_line)), [apt.Mirror("http://a/debian", "/a.gpg", False)])
        self.assertEqual(list(apt._deb822_mirrors(deb822)), [apt.Mirror("http://b/debian-security", "/b.gpg", True)])


if __name__ == "__main__":
    unittest.main()
