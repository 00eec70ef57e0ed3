"""The build root: a Debian 12 system made with mmdebstrap from the lock, kept in the user's
cache, in which every build of the release binaries and every test runs, whatever Debian
release the host runs.

It is made once, under a key of the intent, the lock and this machinery, and checked against
the lock each time it is taken: a root whose locked packages are not the lock's versions,
or whose files differ from what those packages installed, is refused by name and made anew.
It is made and entered as root through a private mount namespace and pivot_root, or by a
plain user in a user namespace of the user's own (mmdebstrap's unshare mode), with the
checkout and the project's cache bound in at their own paths, so that build trees, editors
and ctest see the same paths inside and out.
"""
import fcntl
import glob
import hashlib
import inspect
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from tools import ToolError, apt, lock, project_cache, wait_saying

# What makes the root, besides the intent and the lock: the lock's reader, and the code that
# makes it (make_root, mmdebstrap and the sources list it reads, below). How a root is
# entered or checked, and the apt module's other readers, change no root's bytes, and so no
# key.
MACHINERY = [lock.__file__]
STAMP = "etc/stillclock-build-root"
# A kept root of another key that has not been taken for this long is removed.
UNUSED_DAYS = 7
# What the command inside sees of the caller's environment, beside HOME, PATH and TERM.
PASSED = ("SOURCE_DATE_EPOCH", "SIGNING_KEY", "GNUPGHOME", "XDG_CACHE_HOME", "DEB_BUILD_OPTIONS", "PUBLISHED",
          "REPOSITORY_URL")


def key(paths=(lock.INTENT, lock.LOCK, *MACHINERY), makers=None):
    digest = hashlib.sha256()
    makers = makers or (make_root, mmdebstrap, apt.sources_for)
    for path in paths:
        with open(path, "rb") as file:
            digest.update(hashlib.sha256(file.read()).digest())
    for function in makers:
        digest.update(hashlib.sha256(inspect.getsource(function).encode()).digest())
    return digest.hexdigest()[:16]


def stage(what, started):
    print(f"build-root: {what} in {time.monotonic() - started:.0f} s", file=sys.stderr, flush=True)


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


def remove(path, namespace):
    """Removes PATH, whose files may belong to the root's other users, never crossing into
    another file system: a root that mmdebstrap left half made may still have one mounted."""
    subprocess.run(namespace + ["rm", "-rf", "--one-file-system", path], check=False)
    if os.path.lexists(path):
        raise ToolError(f"cannot remove {path}: is something still mounted in it?")


def check_downloads(root, locked):
    """Every locked package in ROOT came from a .deb with the lock's SHA-256: as the signed
    indexes that apt checked each download against say, where mmdebstrap did not keep the
    .deb (the essential ones), and by its own bytes where it did."""
    served = apt.served_hashes(root)
    archives = os.path.join(root, "var/cache/apt/archives")
    for name, (version, sha256) in sorted(locked.items()):
        debs = glob.glob(os.path.join(archives, f"{name}_{version.replace(':', '%3a')}_*.deb"))
        if debs:
            with open(debs[0], "rb") as file:
                found = hashlib.sha256(file.read()).hexdigest()
        else:
            found = served.get((name, version))
        if found != sha256:
            raise ToolError(f"{name} {version} came from a .deb whose SHA-256 is {found}, not the lock's")
    for deb in glob.glob(os.path.join(archives, "*.deb")):
        os.remove(deb)
    for index in glob.glob(os.path.join(root, "var/lib/apt/lists/*_*")):
        os.remove(index)


def check_root(root, locked, expected_key):
    """Raises a ToolError that names the first way ROOT is not the lock's."""
    try:
        with open(os.path.join(root, STAMP), encoding="utf-8") as file:
            made_for = file.read().strip()
    except OSError:
        raise ToolError("it was never finished") from None
    if made_for != expected_key:
        raise ToolError(f"it was made for key {made_for}")
    installed = apt.installed_versions(root, sorted(locked))
    for name, (version, _) in sorted(locked.items()):
        if installed.get(name) != version:
            raise ToolError(f"it holds {name} {installed.get(name, '(none)')}, not the lock's {version}")
        altered = apt.altered_files(root, name)
        if altered:
            raise ToolError(f"{altered[0]} of {name} is not the file its package installed")


def say_making(seconds, line):
    """mmdebstrap's progress: its stages are its lines that begin "I: "."""
    print(f"build-root: still making the root, {seconds / 60:.1f} min in (about three in all); at: {line}",
          file=sys.stderr, flush=True)


def mmdebstrap(target, suites, includes, namespace):
    """Makes a root of SUITES holding INCLUDES in TARGET: as root, straight into the folder;
    as a plain user, in mmdebstrap's unshare mode into a tarball that the user's namespace
    unpacks, so that its owners are the ones that namespace maps."""
    with tempfile.NamedTemporaryFile("w", suffix=".sources", prefix="stillclock-") as sources:
        sources.write(apt.sources_for(suites))
        sources.flush()
        mode, output = ("root", target) if not namespace else ("unshare", target + ".tar")
        log = target + ".log"
        with open(log, "w") as said:
            # In a mount namespace of its own, so that the mounts it makes in the root end
            # with it, however it ends.
            made = subprocess.Popen(
                [*(["unshare", "--mount", "--propagation", "private"] if not namespace else []),
                 "mmdebstrap", f"--mode={mode}", "--variant=apt", "--skip=cleanup/apt/cache",
                 "--skip=cleanup/apt/lists", '--aptopt=APT::Install-Recommends "true"',
                 "--include=" + ",".join(includes), suites[0], output, sources.name],
                stdout=said, stderr=subprocess.STDOUT)
            status = wait_saying(made, log, say_making)
            if status == 0 and namespace:
                os.makedirs(target)
                # Device nodes cannot be made there; /dev is the machine's, bound in, anyway.
                status = subprocess.run(namespace + ["tar", "-C", target, "--numeric-owner", "--exclude=./dev/*",
                                                     "-xpf", output],
                                        stdout=said, stderr=subprocess.STDOUT).returncode
    if namespace and os.path.exists(target + ".tar"):
        os.remove(target + ".tar")
    if status != 0:
        with open(log, encoding="utf-8", errors="replace") as said:
            last = said.read().strip().splitlines()[-5:]
        raise ToolError("mmdebstrap could not make the root:\n  " + "\n  ".join(last))
    os.remove(log)


def make_root(root, intent, locked, root_key, namespace):
    partial = root + ".partial"
    if os.path.lexists(partial):
        remove(partial, namespace)
    includes = [f"{name}={version}" for name, (version, _) in sorted(locked.packages.items())]
    includes += list(intent.floating)
    started = time.monotonic()
    print(f"build-root: making {root} with mmdebstrap from {' '.join(locked.suites)} "
          f"({len(includes)} packages named; minutes, the first time)", file=sys.stderr, flush=True)
    mmdebstrap(partial, locked.suites, includes, namespace)
    stage("made it", started)
    started = time.monotonic()
    check_downloads(partial, locked.packages)
    with open(os.path.join(partial, STAMP), "w", encoding="utf-8") as file:
        file.write(root_key + "\n")
    check_root(partial, locked.packages, root_key)
    os.rename(partial, root)
    stage(f"checked its {len(locked.packages)} locked packages against the lock", started)


def remove_unused_roots(folder, root_key, namespace):
    """Removes the roots of other keys (an older lock, another checkout's) that no run has
    taken for UNUSED_DAYS: each is gigabytes."""
    for other in os.listdir(folder):
        if other.startswith("."):
            continue
        stamp = os.path.join(folder, other, STAMP)
        if other != root_key and os.path.exists(stamp) and time.time() - os.path.getmtime(stamp) > UNUSED_DAYS * 86400:
            print(f"build-root: removing {other}, not taken for {UNUSED_DAYS} days", file=sys.stderr)
            remove(os.path.join(folder, other), namespace)


def take_or_make():
    """The path of a build root that is the lock's: the kept one, or one made now."""
    if shutil.which("mmdebstrap") is None:
        raise ToolError("no mmdebstrap: install it with: sudo make deps (or make deps as root)")
    namespace = user_namespace()
    intent = lock.read_intent()
    locked = lock.read_lock(intent)
    root_key = key()
    root = os.path.join(project_cache(), "build-root", root_key)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    # One run at a time takes or makes a root: two checkouts, or two tests, may start at once.
    with open(os.path.join(os.path.dirname(root), ".lock"), "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        return take_or_make_locked(root, root_key, intent, locked, namespace)


def take_or_make_locked(root, root_key, intent, locked, namespace):
    remove_unused_roots(os.path.dirname(root), root_key, namespace)
    if os.path.isdir(root):
        started = time.monotonic()
        try:
            check_root(root, locked.packages, root_key)
            os.utime(os.path.join(root, STAMP))
            stage(f"took the kept root {root}", started)
            return root
        except ToolError as refused:
            print(f"build-root: the kept root {root} is refused: {refused}; making it anew",
                  file=sys.stderr, flush=True)
            remove(root, namespace)
    make_root(root, intent, locked, root_key, namespace)
    return root


ENTER = r'''
root=$1 checkout=$2 cache=$3 keys=$4 published=$5
shift 5
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --rbind /tmp "$root/tmp"
mkdir -p "$root$checkout" "$root$cache" "$root/.host"
mount --bind "$checkout" "$root$checkout"
mount --bind "$cache" "$root$cache"
if [ -d "$keys" ]; then mkdir -p "$root$keys"; mount --bind "$keys" "$root$keys"; fi
# The earlier release that make release publishes into, wherever it is kept.
if [ -d "$published" ]; then mkdir -p "$root$published"; mount --bind "$published" "$root$published"; fi
# How this machine reaches the network: its resolver, and the certificates it trusts (a
# proxy's among them), which the tools that fetch over TLS (npm) take.
[ -e /etc/resolv.conf ] && { touch "$root/etc/resolv.conf"; mount --bind /etc/resolv.conf "$root/etc/resolv.conf"; }
certificates=/etc/ssl/certs/ca-certificates.crt
[ -s "$certificates" ] && [ -e "$root$certificates" ] && mount --bind "$certificates" "$root$certificates"
cd "$root"
pivot_root . .host
umount -l /.host
cd "$checkout"
exec "$@"
'''


def run_inside(root, command):
    """Runs COMMAND in ROOT, in this checkout, and returns its exit status."""
    cache = project_cache()
    os.makedirs(cache, exist_ok=True)
    env = {"HOME": os.path.expanduser("~"), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "TERM": os.environ.get("TERM", "dumb"), "LC_ALL": "C.UTF-8",
           "STILLCLOCK_BUILD_ROOT": os.path.basename(root)}
    env.update({name: value for name, value in os.environ.items()
                if name in PASSED or (name.startswith("STILLCLOCK_") and name != "STILLCLOCK_BUILD_ROOT")})
    os.makedirs(os.path.join(root, env["HOME"].lstrip("/")), exist_ok=True)
    # make release signs with the caller's keys.
    keys = os.environ.get("GNUPGHOME") or os.path.join(env["HOME"], ".gnupg")
    published = os.path.abspath(os.environ["PUBLISHED"]) if os.environ.get("PUBLISHED") else ""
    # A release inside the checkout (PUBLISHED=dist) is there already; bound at its own path
    # it would be a mount point, which the new release could not take the place of.
    if os.path.realpath(published).startswith(os.path.realpath(lock.CHECKOUT) + os.sep):
        published = ""
    entry = AS_ROOT_ENTRY if os.geteuid() == 0 else USER_NAMESPACE + AS_ROOT_ENTRY[1:]
    return subprocess.run([*entry, "sh", "-euc", ENTER, "sh", root, lock.CHECKOUT, cache, keys, published, *command],
                          env=env).returncode


def rewrite_lock():
    intent = lock.read_intent()
    with apt.ArchiveState(intent.suites) as archive:
        lock.write_lock(intent.suites, archive.candidates(intent.locked))
    print(f"build-root: build-root.lock now holds {len(intent.locked)} packages from "
          f"{' '.join(intent.suites)}", file=sys.stderr)


def main(args):
    if args == ["lock"]:
        rewrite_lock()
        return 0
    if args == ["path"]:
        print(take_or_make())
        return 0
    if len(args) >= 3 and args[:2] == ["run", "--"]:
        return run_inside(take_or_make(), args[2:])
    raise ToolError("usage: python3 -m tools build-root lock | path | run -- COMMAND...")
