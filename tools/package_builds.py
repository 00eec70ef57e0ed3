"""The packages that are not Debian's, built by each family's own tool: rpmbuild's RPMs and
makepkg's Arch packages, the program's (tools/release.py) and the keyring's
(tools/keyring.py).

Each is built in a folder at one path, whatever the checkout's and the temporary folder's:
the build's path is in its debugging data, and so in its build ID, and makepkg writes it
into the package. A private mount namespace lends every build its own BUILD_PATH for it.
Their hosts and times are the commit's (SOURCE_DATE_EPOCH, in ENV).
"""
import glob
import os
import re

from tools import CHECKOUT, run, sha256_of

BUILD_PATH = "/mnt"
ARCH_FLAGS = os.path.join(CHECKOUT, "packaging", "arch", "makepkg-arch-flags.conf")


def in_build_path(script, what, env, *args):
    """Runs the shell SCRIPT, with ARGS, in a private mount namespace where BUILD_PATH is a
    fresh tmpfs of its own."""
    run(["unshare", "--mount", "--propagation", "private", "sh", "-euc",
         f"mount -t tmpfs tmpfs {BUILD_PATH}; cd {BUILD_PATH}; {script}", "sh", *args], what, cwd=CHECKOUT, env=env)


def rpmbuild(options, into, env):
    """The RPMs that rpmbuild OPTIONS... (the spec or tarball last) makes, copied into INTO;
    their paths."""
    before = set(glob.glob(os.path.join(into, "*.rpm")))
    in_build_path(
        'rpmbuild --define "_topdir $PWD/rpm" --define "_buildhost stillclock" '
        '--define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" '
        '--define "_build_id_links none" "$@" >"$PWD/rpm.log" 2>&1 || { tail -n 20 "$PWD/rpm.log" >&2; exit 1; }; '
        f'cp rpm/RPMS/*/*.rpm "{into}"/', "rpmbuild could not build the RPM", env, *options)
    return sorted(set(glob.glob(os.path.join(into, "*.rpm"))) - before)


def arch_recipe(template, version, sources, out):
    """The PKGBUILD TEMPLATE at VERSION, with the SHA-256 of each of SOURCES (the files that
    its source=() names, in its order), written to OUT: what makepkg checks them against."""
    with open(template, encoding="utf-8") as file:
        recipe = file.read()
    recipe = re.sub(r"^pkgver=.*$", f"pkgver={version}", recipe, flags=re.MULTILINE)
    sums = " ".join(f"'{sha256_of(source)}'" for source in sources)
    recipe = re.sub(r"^sha256sums=.*$", f"sha256sums=({sums})", recipe, flags=re.MULTILINE)
    with open(out, "w", encoding="utf-8") as file:
        file.write(recipe)


def makepkg(files, into, env):
    """The package that makepkg makes of FILES (a PKGBUILD and what it names), with Arch's
    build flags, copied into INTO; its paths. makepkg refuses root, so as root it runs as
    nobody."""
    before = set(glob.glob(os.path.join(into, "*.pkg.tar.zst")))
    as_user = "setpriv --reuid=nobody --regid=nogroup --clear-groups" if os.geteuid() == 0 else ""
    in_build_path(
        'mkdir arch; cp "$@" arch/; cat /etc/makepkg.conf "$ARCH_FLAGS" > arch/makepkg.conf; chmod -R a+rwX arch; '
        f'(cd arch && {as_user} env HOME="$PWD" makepkg --config "$PWD/makepkg.conf" --nodeps --nocheck --noconfirm) '
        f'>makepkg.log 2>&1 || {{ tail -n 20 makepkg.log >&2; exit 1; }}; cp arch/*.pkg.tar.zst "{into}"/',
        "makepkg could not build the Arch package", dict(env, ARCH_FLAGS=ARCH_FLAGS), *files)
    return sorted(set(glob.glob(os.path.join(into, "*.pkg.tar.zst"))) - before)
