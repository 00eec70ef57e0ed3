"""The Debian packages of a release tarball, built with dpkg-buildpackage as a distribution
builds them.

  python3 -m tools debs TARBALL OUT_DIR ARCHITECTURE...

The tarball is unpacked, laid beside it as the .orig.tar.gz, and packaging/debian copied to
debian/ (the upstream tree keeps none). The machine's own architecture is built with its
tests; the others are cross-built (-Pcross,nocheck), their binaries being tested by the
presets. Each links the sysroot that its preset links (tools/sysroot.py). Every file the
builds give (.deb, -dbgsym .deb, .buildinfo, .changes) goes to OUT_DIR.
"""
import glob
import os
import shutil
import tempfile

from tools import ToolError, apt, run, run_logged, sysroot


def build(tarball, out, architectures, env=None):
    """Every package of each architecture, in OUT, built in ENV (else this process's); the
    paths of the files."""
    tarball, out = os.path.abspath(tarball), os.path.abspath(out)
    name = os.path.basename(tarball).removesuffix(".tar.gz")
    version = name.removeprefix("stillclock-")
    os.makedirs(out, exist_ok=True)
    native = apt.own_architecture()
    with tempfile.TemporaryDirectory() as work:
        shutil.copyfile(tarball, os.path.join(work, f"stillclock_{version}.orig.tar.gz"))
        run(["tar", "-C", work, "-xzf", tarball], f"cannot unpack {tarball}")
        tree = os.path.join(work, name)
        shutil.copytree(os.path.join(tree, "packaging", "debian"), os.path.join(tree, "debian"))
        for arch in architectures:
            options = [] if arch == native else ["-a", arch, "-Pcross,nocheck"]
            # Every package links the pinned C library, from the same sysroot as its preset.
            built_in = dict(env or os.environ, STILLCLOCK_SYSROOT=sysroot.make(arch))
            run_logged(["dpkg-buildpackage", "-us", "-uc", "-b", "-Jauto", *options],
                       os.path.join(work, f"build-{arch}.log"), f"{arch} failed", cwd=tree, env=built_in)
            for made in glob.glob(os.path.join(work, "*.deb")) + glob.glob(os.path.join(work, "*.buildinfo")) + \
                    glob.glob(os.path.join(work, "*.changes")):
                shutil.move(made, os.path.join(out, os.path.basename(made)))
    return sorted(glob.glob(os.path.join(out, "*")))


def main(args):
    if len(args) < 3:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    build(args[0], args[1], args[2:])
    return 0
