"""The namespaces the build root needs, asked of the kernel: a probe that ends at its deadline
whatever holds its output, why a refusal came as the system shows it (against a /proc of
the test's own), and the message that names the next step."""
import os
import tempfile
import time
import unittest
from unittest import mock

from tests.tools.test_build_root import write
from tools import ToolError, namespaces


MOUNTED_ROOT = "22 1 0:21 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
PROC_ONLY = "61 60 0:5 / /proc rw,relatime - proc proc rw\n"


class FakeProc:
    """A /proc of the test's own: the mounts this process sees, its status and the settings."""

    def __init__(self, folder, mounts=MOUNTED_ROOT, seccomp="0", **settings):
        self.path = os.path.join(folder, "proc")
        write(os.path.join(self.path, "self/mountinfo"), mounts)
        write(os.path.join(self.path, "self/status"), f"Name:\tpython3\nSeccomp:\t{seccomp}\n")
        for name, value in settings.items():
            write(os.path.join(self.path, "sys", name.replace(".", "/").replace("__", ".")), value + "\n")


class NamespaceProbeTest(unittest.TestCase):
    def test_a_probe_ends_at_its_deadline_whatever_holds_its_output(self):
        # unshare's helper, where the kernel refuses the namespace, waits on with the output
        # open: the probe must not wait for it, nor for a probe that never ends.
        cases = {"true": (["true"], None),
                 "a helper left holding the output": (["sh", "-c", "sleep 600 & echo refused >&2; exit 1"], "refused"),
                 "no answer": (["sleep", "600"], "no answer in 2 s"),
                 "nothing said": (["false"], "exit status 1")}
        for name, (command, said) in cases.items():
            with self.subTest(name):
                started = time.monotonic()
                self.assertEqual(namespaces.probe(command, seconds=2), said)
                self.assertLess(time.monotonic() - started, 10)

    def test_why_the_namespaces_are_refused_as_the_system_shows_it(self):
        cases = {"a chroot": ({"mounts": PROC_ONLY}, 1000, "chroot"),
                 "a chroot, as root": ({"mounts": PROC_ONLY}, 0, "chroot"),
                 "Debian's sysctl": ({"kernel.unprivileged_userns_clone": "0"}, 1000,
                                     ("setting", "kernel.unprivileged_userns_clone is 0",
                                      "kernel.unprivileged_userns_clone=1")),
                 "no user namespaces at all": ({"user.max_user_namespaces": "0"}, 1000,
                                               ("setting", "user.max_user_namespaces is 0",
                                                "user.max_user_namespaces=15000")),
                 "the settings allow it": ({"kernel.unprivileged_userns_clone": "1",
                                            "user.max_user_namespaces": "15000"}, 1000, None),
                 "a user's setting, as root": ({"kernel.unprivileged_userns_clone": "0"}, 0, None),
                 "a seccomp filter": ({"seccomp": "2"}, 1000, "filter")}
        for name, (proc, uid, why) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder, \
                    mock.patch.object(os, "geteuid", return_value=uid):
                self.assertEqual(namespaces.why_refused(FakeProc(folder, **proc).path), why)

    def test_each_refusal_names_why_and_what_works_instead(self):
        cases = {"chroot, plain user": ({"mounts": PROC_ONLY}, 1000, ["this is a chroot", "outside the chroot",
                                                                     "pivot_root", "(unshare: refused)"]),
                 "chroot, root": ({"mounts": PROC_ONLY}, 0, ["/ is not a mount point", "mount --bind DIR DIR"]),
                 "sysctl": ({"kernel.unprivileged_userns_clone": "0"}, 1000,
                            ["sudo sysctl -w kernel.unprivileged_userns_clone=1", "or run make check as root"]),
                 "filter": ({"seccomp": "2"}, 1000, ["system call filter", "seccomp"]),
                 "unknown": ({}, 1000, ["(unshare: refused)", "as root on the machine itself"])}
        for name, (proc, uid, said) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as folder, \
                    mock.patch.object(os, "geteuid", return_value=uid):
                text = str(namespaces.refusal("unshare: refused", FakeProc(folder, **proc).path))
                self.assertTrue(text.startswith(namespaces.CANNOT), text)
                for part in said:
                    self.assertIn(part, text)

    def test_a_plain_user_is_told_the_next_step_by_name(self):
        user = namespaces.pwd.getpwuid(os.getuid()).pw_name
        with tempfile.TemporaryDirectory() as folder:
            ids = os.path.join(folder, "ids")
            write(ids, "someone-else:100000:65536\n")
            cases = {"no uidmap": ("/nowhere", ["no newuidmap or newgidmap", "sudo make deps"]),
                     "no subordinate ids": (ids, [f"{user} has none", f"--add-subgids 100000-165535 {user}"])}
            for name, (subids, said) in cases.items():
                real_read = namespaces.read_setting
                with self.subTest(name), mock.patch.object(os, "geteuid", return_value=1000), \
                        mock.patch.object(namespaces, "probe", return_value=None), \
                        mock.patch.object(namespaces.shutil, "which", return_value=None if name == "no uidmap" else "/x"), \
                        mock.patch.object(namespaces, "read_setting",
                                          side_effect=lambda path: real_read(subids if path.startswith("/etc/sub") else path)):
                    with self.assertRaises(ToolError) as refused:
                        namespaces.user_namespace()
                    for part in said:
                        self.assertIn(part, str(refused.exception))
                    self.assertNotIn(" USER", str(refused.exception))
        with mock.patch.object(os, "geteuid", return_value=0), mock.patch.object(namespaces, "probe", return_value=None):
            self.assertEqual(namespaces.user_namespace(), [], "root needs no user namespace")
        with mock.patch.object(os, "geteuid", return_value=0), \
                mock.patch.object(namespaces, "probe", return_value="unshare: cannot change root filesystem propagation"):
            with self.assertRaisesRegex(ToolError, "cannot change root filesystem propagation"):
                namespaces.user_namespace()


if __name__ == "__main__":
    unittest.main()
