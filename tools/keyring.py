"""The keyring packages: the release's keys, and the files that point each family's package
manager at its repository, in a package of each family's own, which the repositories serve
like the program's, so that a new key reaches every user as an upgrade, with nothing by hand.

  Debian  stillclock-archive-keyring (dpkg-buildpackage): the keys in
          /usr/share/keyrings/stillclock-archive-keyring.gpg; and stillclock-apt-source,
          from the same source, with the stillclock.sources (Signed-By that file) and
          stillclock.pref that apt reads (Debian has only a package named -apt-source
          install them)
  RPM     stillclock-keyring (rpmbuild): /etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock and the
          stillclock.repo that names it (gpgkey=file://)
  Arch    stillclock-keyring (makepkg): stillclock.gpg, stillclock-trusted and
          stillclock-revoked under /usr/share/pacman/keyrings/, which its install script
          hands to pacman-key --populate stillclock

Each holds every key that signs the release (SIGNING_KEY) and none that packaging/keyring/
revoked names. Its version is the commit's time, so that each release's keyring upgrades the
one before it, and one commit, with the same keys, gives the same bytes. The recipes are in
packaging/keyring/.
"""
import os
import re
import shutil
import time

from tools import CHECKOUT, ToolError, package_builds, repositories, run_logged, worded_lines

RECIPES = os.path.join(CHECKOUT, "packaging", "keyring")
REVOKED = os.path.join(RECIPES, "revoked")


def version(epoch):
    """The commit's time, as each family compares versions: 20270105.001530."""
    return time.strftime("%Y%m%d.%H%M%S", time.gmtime(epoch))


def revoked():
    """The fingerprints that packaging/keyring/revoked names."""
    return [words[0].upper() for _, words in worded_lines(REVOKED)]


def check_none_revoked(signer, revoked_keys):
    for fingerprint in signer.fingerprints():
        if fingerprint.upper() in revoked_keys:
            raise ToolError(f"the key {fingerprint} is revoked (packaging/keyring/revoked): "
                            "take it out of SIGNING_KEY")


def debian_packages(signer, url, epoch, work, env):
    """stillclock-archive-keyring_VERSION_all.deb and stillclock-apt-source_VERSION_all.deb, as
    dpkg-buildpackage makes them of the recipe with the keys, the source and the preferences
    beside it."""
    tree = os.path.join(work, "debian", f"stillclock-archive-keyring-{version(epoch)}")
    shutil.copytree(os.path.join(RECIPES, "debian"), os.path.join(tree, "debian"))
    # The changelog is the package's version and date: the commit's.
    keys = "".join(f"    - {fingerprint}\n" for fingerprint in signer.fingerprints())
    dated = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(epoch))
    repositories.write(os.path.join(tree, "debian"), "changelog",
                       f"stillclock-archive-keyring ({version(epoch)}) stable; urgency=medium\n\n"
                       f"  * The keys that sign the releases from this date:\n{keys}\n"
                       f" -- stillclock authors <stillclock@example.org>  {dated}\n")
    signer.public_key(os.path.join(tree, "stillclock-archive-keyring.gpg"), armor=False)
    repositories.write(tree, "stillclock.sources", repositories.apt_source(url))
    repositories.write(tree, "stillclock.pref", repositories.APT_PREFERENCES)
    run_logged(["dpkg-buildpackage", "-us", "-uc", "-b"], os.path.join(work, "debian.log"),
               "dpkg-buildpackage could not build the keyring package", cwd=tree, env=env)
    return [os.path.join(work, "debian", f"{name}_{version(epoch)}_all.deb")
            for name in ("stillclock-archive-keyring", "stillclock-apt-source")]


def rpm_package(signer, url, epoch, work, env):
    """[stillclock-keyring-VERSION-1.noarch.rpm], as rpmbuild makes it of the spec."""
    sources = os.path.join(work, "rpm-sources")
    os.makedirs(sources)
    signer.public_key(os.path.join(sources, "RPM-GPG-KEY-stillclock"))
    repositories.write(sources, "stillclock.repo", repositories.rpm_repo(url))
    into = os.path.join(work, "rpm")
    os.makedirs(into)
    return package_builds.rpmbuild(["-bb", "--define", f"_sourcedir {sources}", "--define",
                                    f"keyring_version {version(epoch)}",
                                    os.path.join(RECIPES, "rpm", "stillclock-keyring.spec.in")], into, env)


def arch_package(signer, revoked_keys, epoch, work, env):
    """[stillclock-keyring-VERSION-1-any.pkg.tar.zst], as makepkg makes it of the PKGBUILD with
    the keyring's files and their checksums."""
    folder = os.path.join(work, "arch-sources")
    os.makedirs(folder)
    signer.public_key(os.path.join(folder, "stillclock.gpg"))
    # pacman-key --populate signs locally each key that -trusted lists, at full trust (4),
    # and disables each that -revoked lists.
    repositories.write(folder, "stillclock-trusted", "".join(f"{key}:4:\n" for key in signer.fingerprints()))
    repositories.write(folder, "stillclock-revoked", "".join(f"{key}\n" for key in revoked_keys))
    names = ["stillclock.gpg", "stillclock-trusted", "stillclock-revoked"]
    package_builds.arch_recipe(os.path.join(RECIPES, "arch", "PKGBUILD"), version(epoch),
                               [os.path.join(folder, name) for name in names], os.path.join(folder, "PKGBUILD"))
    shutil.copyfile(os.path.join(RECIPES, "arch", "stillclock-keyring.install"),
                    os.path.join(folder, "stillclock-keyring.install"))
    into = os.path.join(work, "arch")
    os.makedirs(into)
    files = [os.path.join(folder, name) for name in ["PKGBUILD", "stillclock-keyring.install", *names]]
    return package_builds.makepkg(files, into, env)


def packages(signer, url, epoch, work, env):
    """{"apt": debs, "rpm": rpms, "arch": packages} of the keyring, built in WORK."""
    revoked_keys = revoked()
    check_none_revoked(signer, revoked_keys)
    return {"apt": debian_packages(signer, url, epoch, work, env), "rpm": rpm_package(signer, url, epoch, work, env),
            "arch": arch_package(signer, revoked_keys, epoch, work, env)}


def fetched_name(package):
    """The name by which a first install fetches the keyring package at PACKAGE from the
    release's folder, the same in every release: its name and its format's suffix,
    stillclock-archive-keyring.deb for stillclock-archive-keyring_20270105.001530_all.deb."""
    base = os.path.basename(package)
    suffix = next(suffix for suffix in (".deb", ".rpm", ".pkg.tar.zst") if base.endswith(suffix))
    return re.split(r"[_-]\d", base, maxsplit=1)[0] + suffix
