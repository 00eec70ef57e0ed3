"""The namespaces that the build root is made and entered in, asked of the kernel before
anything is made: as root, a private mount namespace and a pid namespace; as a plain user,
a user namespace of the user's own whose ids uidmap maps from the user's subordinate ids.
Where the kernel or the machine refuses one, the refusal says why, where the system shows
it (a chroot, a sysctl, a system call filter), and what works there instead.
"""
import os
import pwd
import shutil
import signal
import subprocess
import tempfile

from tools import ToolError

AS_ROOT_ENTRY = ["unshare", "--mount", "--pid", "--fork", "--propagation", "private"]
# A plain user's own user namespace: the user is its root, and the first block of the user's
# subordinate ids (/etc/subuid, /etc/subgid) are the root's other users, as mmdebstrap's
# unshare mode has them.
USER_NAMESPACE = ["unshare", "--map-auto", "--map-root-user"]
# A probe only enters namespaces and runs true: it answers at once, or the kernel will not.
PROBE_SECONDS = 30
CANNOT = "cannot make or enter the build root here: "


def probe(command, seconds=PROBE_SECONDS):
    """Runs COMMAND, which only enters namespaces and runs true, with a deadline and its
    output in a file; returns None, or the last thing it said. Where the kernel refuses the
    namespace, the helper that unshare forks to write the id maps can wait for ever, holding
    any pipe it was given: it goes with the command's process group."""
    with tempfile.TemporaryFile("w+") as said:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=said, stderr=said,
                                   start_new_session=True)
        try:
            status = process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            status = None
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        said.seek(0)
        last = (said.read().strip().splitlines() or [f"exit status {status}"])[-1]
    if status == 0:
        return None
    return f"no answer in {seconds} s" if status is None else last


def read_setting(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().strip()
    except OSError:
        return None


# The settings that refuse a plain user a user namespace, the value that refuses, and the
# value that allows it.
USER_NAMESPACE_SETTINGS = (("kernel.unprivileged_userns_clone", "0", "1"), ("user.max_user_namespaces", "0", "15000"),
                           ("kernel.apparmor_restrict_unprivileged_userns", "1", "0"))


def why_refused(proc="/proc"):
    """What keeps this process from namespaces of its own, as the system shows it: "chroot",
    ("setting", NAME, ALLOWING), "filter", or None where it cannot tell."""
    with open(os.path.join(proc, "self/mountinfo"), encoding="utf-8") as mounts:
        # A chroot sees only the mounts below its own /, which is none of them.
        if not any(line.split()[4] == "/" for line in mounts if line.strip()):
            return "chroot"
    if os.geteuid() != 0:
        for name, refusing, allowing in USER_NAMESPACE_SETTINGS:
            if read_setting(os.path.join(proc, "sys", name.replace(".", "/"))) == refusing:
                return ("setting", f"{name} is {refusing}", f"{name}={allowing}")
    status = read_setting(os.path.join(proc, "self/status")) or ""
    if any(line.split() == ["Seccomp:", "2"] for line in status.splitlines()):
        return "filter"
    return None


def refusal(said, proc="/proc"):
    """The ToolError for a kernel that refused the namespaces, with why and what works."""
    plain = os.geteuid() != 0
    why = why_refused(proc)
    if why == "chroot" and plain:
        text = (f"this is a chroot, and the kernel gives no user namespace inside one ({said}), which a plain "
                "user needs for the build root. Run make check outside the chroot: on the machine itself, or "
                "in a root entered through a private mount namespace and pivot_root")
    elif why == "chroot":
        text = (f"this is a chroot whose / is not a mount point, and there the kernel refuses the private mount "
                f"namespace that the build root is made and entered in ({said}). Run make check outside the "
                "chroot, or enter the chroot after binding its folder onto itself (mount --bind DIR DIR), so "
                "that its / is a mount point")
    elif isinstance(why, tuple):
        text = (f"the kernel refuses a plain user a user namespace, since the setting {why[1]} ({said}). Allow it "
                f"once, as root (sudo sysctl -w {why[2]}), or run make check as root")
    elif why == "filter":
        text = (f"a system call filter refuses the namespaces ({said}), as a container's seccomp profile may. "
                "Run make check where unshare is allowed: on the machine itself, or in a container that allows it")
    else:
        text = f"the kernel refuses the namespaces it needs ({said}). Run make check as root on the machine itself"
    return ToolError(CANNOT + text)


def has_subordinate_ids(user, uid):
    for path in ("/etc/subuid", "/etc/subgid"):
        lines = (read_setting(path) or "").splitlines()
        if not any(line.split(":")[0] in (user, str(uid)) for line in lines):
            return False
    return True


def user_namespace():
    """[] as root; for a plain user, the prefix that runs a command as the root of a user
    namespace of the user's own. Either way the namespaces are asked of the kernel first,
    and a refusal says why and what works instead."""
    if os.geteuid() == 0:
        refused = probe(AS_ROOT_ENTRY + ["true"])
        if refused:
            raise refusal(refused)
        return []
    refused = probe(["unshare", "--user", "true"])
    if refused:
        raise refusal(refused)
    user = pwd.getpwuid(os.getuid()).pw_name
    missing = [tool for tool in ("newuidmap", "newgidmap") if shutil.which(tool) is None]
    if missing:
        raise ToolError(CANNOT + f"a plain user makes and enters it in a user namespace whose ids "
                        f"{' and '.join(missing)} map, and this machine has no {' or '.join(missing)}. "
                        "Install them once with: sudo make deps (through sudo, it adds uidmap for the user)")
    if not has_subordinate_ids(user, os.getuid()):
        raise ToolError(CANNOT + f"a plain user makes and enters it in a user namespace, which needs "
                        f"subordinate ids, and {user} has none in /etc/subuid and /etc/subgid. Give them once: "
                        f"sudo usermod --add-subuids 100000-165535 --add-subgids 100000-165535 {user}")
    refused = probe(USER_NAMESPACE + ["true"])
    if refused:
        raise ToolError(CANNOT + f"a plain user makes and enters it in a user namespace of its own, and that "
                        f"fails ({refused}). Run make check as root on the machine itself")
    return USER_NAMESPACE
