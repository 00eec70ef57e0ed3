"""A preset's build tree (build/PRESET): the only reader of its CMakeCache.txt, and the
archive of what it installs.

  python3 -m tools build-tree entry BUILD NAME       the value CMake's cache holds for NAME
  python3 -m tools build-tree archive BUILD NAME OUT  OUT/NAME.tar.gz of the tree, stripped
  python3 -m tools build-tree stripped-sums PRESET...  "PRESET SHA256" of each stripped binary

The archive's top folder NAME holds bin/stillclock (stripped), share/man/man1/stillclock.1.gz
and, in share/doc/stillclock, the licence, the third-party notices, the bill of materials,
README.md and CHANGELOG.md, so that it unpacks onto /usr/local as it is. The same tree and
SOURCE_DATE_EPOCH (else the commit's time) give the same bytes.
"""
import os
import shutil
import tempfile

from tools import CHECKOUT, ToolError, gzipped, run, settings, sha256_of


def entry(build, name):
    """The value that BUILD's CMake cache holds for NAME, whatever its type."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as file:
            for line in file:
                key, _, value = line.rstrip("\n").partition("=")
                if key.split(":", 1)[0] == name:
                    return value
    except OSError as error:
        raise ToolError(f"{build} is not a configured build tree: {error.strerror}") from error
    raise ToolError(f"{build} has no {name}")


def preset_tree(preset):
    return os.path.join(CHECKOUT, "build", preset)


def stripped_sum(preset):
    """The SHA-256 of the preset's binary stripped by its own tree's strip (the cross binutils,
    in the build root)."""
    build = preset_tree(preset)
    with tempfile.TemporaryDirectory() as folder:
        stripped = os.path.join(folder, "stillclock")
        run([entry(build, "CMAKE_STRIP"), "-o", stripped, os.path.join(build, "stillclock")],
            f"cannot strip {build}/stillclock")
        return sha256_of(stripped)


def _modes(top):
    """What the archive's files may do, whatever the umask and the install gave them."""
    for folder, subfolders, files in os.walk(top):
        os.chmod(folder, 0o755)
        for name in files:
            os.chmod(os.path.join(folder, name), 0o644)
    os.chmod(os.path.join(top, "bin", "stillclock"), 0o755)


def archive(build, name, out, epoch):
    """OUT/NAME.tar.gz of what BUILD installs, stripped, with README.md beside the notices;
    packed by the locked tar and gzip, sorted, owned by root and dated EPOCH."""
    with tempfile.TemporaryDirectory() as stage:
        top = os.path.join(stage, name)
        run(["cmake", "--install", build, "--prefix", top, "--strip"], f"cannot install {build}")
        docs = os.path.join(top, "share", "doc", "stillclock")
        notices = os.path.join(docs, "THIRD-PARTY-NOTICES")
        if not os.path.isfile(notices) or os.path.getsize(notices) == 0:
            raise ToolError(f"{build} has no THIRD-PARTY-NOTICES")
        shutil.copyfile(os.path.join(CHECKOUT, "README.md"), os.path.join(docs, "README.md"))
        _modes(top)
        os.makedirs(out, exist_ok=True)
        target = os.path.join(out, f"{name}.tar.gz")
        gzipped(["tar", "-C", stage, "--sort=name", "--owner=0", "--group=0", "--numeric-owner", "--format=gnu",
                 f"--mtime=@{epoch}", "-cf", "-", name], target, f"cannot pack {target}")
    return target


def commit_time():
    given = settings.commit_time()
    return given if given is not None else int(run(["git", "log", "-1", "--format=%ct"], "git log failed",
                                                   cwd=CHECKOUT).strip())


def main(args):
    if len(args) == 3 and args[0] == "entry":
        print(entry(args[1], args[2]))
    elif len(args) == 4 and args[0] == "archive":
        archive(args[1], args[2], args[3], commit_time())
    elif len(args) >= 2 and args[0] == "stripped-sums":
        for preset in args[1:]:
            print(f"{preset} {stripped_sum(preset)}")
    else:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    return 0
