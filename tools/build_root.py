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
import shutil
import subprocess
import sys
import tempfile
import time

from tools import CHECKOUT, ToolError, apt, build_root_lock as lock, namespaces, settings, wait_saying

# What makes the root, besides the intent and the lock: the lock's reader, and the code that
# makes it (make_root, mmdebstrap and the sources list it reads, below). How a root is
# entered or checked, and the apt module's other readers, change no root's bytes, and so no
# key.
MACHINERY = [lock.__file__]
STAMP = "etc/stillclock-build-root"
# A kept root of another key that has not been taken for this long is removed.
UNUSED_DAYS = 7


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
    namespace = namespaces.user_namespace()
    intent = lock.read_intent()
    locked = lock.read_lock(intent)
    root_key = key()
    root = os.path.join(settings.project_cache(), "build-root", root_key)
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
    cache = settings.project_cache()
    os.makedirs(cache, exist_ok=True)
    env = {"HOME": os.path.expanduser("~"), "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
           "TERM": os.environ.get("TERM", "dumb"), "LC_ALL": "C.UTF-8",
           "STILLCLOCK_BUILD_ROOT": os.path.basename(root)}
    # Beside HOME, PATH and TERM, the command inside sees the caller's settings alone.
    env.update(settings.passed_to_the_build_root())
    os.makedirs(os.path.join(root, env["HOME"].lstrip("/")), exist_ok=True)
    # make release signs with the caller's keys.
    keys = settings.gnupg_home(env["HOME"])
    published = settings.published() or ""
    # A release inside the checkout (PUBLISHED=dist) is there already; bound at its own path
    # it would be a mount point, which the new release could not take the place of.
    if os.path.realpath(published).startswith(os.path.realpath(CHECKOUT) + os.sep):
        published = ""
    entry = namespaces.AS_ROOT_ENTRY if os.geteuid() == 0 else namespaces.USER_NAMESPACE + namespaces.AS_ROOT_ENTRY[1:]
    return subprocess.run([*entry, "sh", "-euc", ENTER, "sh", root, CHECKOUT, cache, keys, published, *command],
                          env=env).returncode


def rewrite_lock():
    intent = lock.read_intent()
    with lock.archive() as archive:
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
