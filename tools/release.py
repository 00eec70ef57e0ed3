"""The release: every file that goes out, assembled in one folder.

  python3 -m tools release VERSION OUT_DIR PRESET...

For the presets named (every architecture, as make release names them) it writes the source
from git archive; per architecture an archive of the preset's built tree (tools/build_tree.py)
and the Debian package that dpkg-buildpackage makes of the source (tools/debs.py); the
RPM and the Arch package of the dynamic build, from the spec and the PKGBUILD; the Debian
source of every C library a binary holds, in source/; the Arch PKGBUILD with the source's
checksum; the apt, RPM and Arch repositories (tools/repositories.py); and SHA256SUMS over
them all. With SIGNING_KEY, every repository and package that its format signs, SHA256SUMS
and the source are signed (tools/signing.py), and the keys go out in a keyring package of
each family (tools/keyring.py), which the repositories serve. PUBLISHED names the earlier
release's folder, whose packages the repositories serve as well (it may be OUT_DIR itself);
REPOSITORY_URL, where the release's folder will be served. Time stamps come from
SOURCE_DATE_EPOCH (the commit's time). The release is made beside OUT_DIR and replaces it
only once whole: one that fails leaves no OUT_DIR behind, or the earlier one as it was, and
no binary goes out without its source.
"""
import os
import re
import shutil
import tempfile

from tools import (CHECKOUT, ToolError, apt, architectures, build_tree, gzipped, keyring, package_builds, repositories,
                   settings, sha256_of, sources)
from tools import debs as debian_packages
from tools.signing import Signer, is_signature



def as_source(built_using):
    """(NAME, VERSION) of a Built-Using line as the tools name a source, "glibc (= 2.36-8)";
    None for anything else."""
    match = re.fullmatch(r"(\S+) \(= (\S+)\)", built_using.strip())
    return (match[1], match[2]) if match else None


def held_sources(presets):
    """The C library inside each preset's binary, as its build tree says, once per version."""
    held = set()
    for preset in presets:
        try:
            with open(os.path.join(CHECKOUT, "build", preset, "built-using"), encoding="utf-8") as file:
                used = as_source(file.read())
        except OSError:
            used = None
        if not used:
            raise ToolError(f"build/{preset} does not say which C library it holds")
        held.add(used)
    return sorted(held)


def archives(version, presets, out, epoch):
    """An archive per preset's tree, named as `uname -m` names the machines it runs on; the
    Debian architectures of the presets."""
    debian = []
    table = {row["debian"]: row for row in architectures.rows()}
    for preset in presets:
        build = build_tree.preset_tree(preset)
        arch = build_tree.entry(build, "STILLCLOCK_DEB_ARCH")
        if arch not in table:
            raise ToolError(f"{arch} is not in architectures.json")
        debian.append(arch)
        build_tree.archive(build, f"stillclock-{version}-{table[arch]['uname']}-linux", out, epoch)
    return debian


def check_packages_hold_their_sources(debs, held):
    """Each package holds a C library whose source goes out with it."""
    for deb in debs:
        used = as_source(apt.deb_field(deb, "Built-Using"))
        if used not in held:
            raise ToolError(f"{os.path.basename(deb)} holds '{apt.deb_field(deb, 'Built-Using')}', "
                            "whose source is not in source/")


def rpm_package(tarball, into, env):
    """The RPM that rpmbuild makes of the spec in the tarball, with Fedora's CMake macros
    (Debian's rpm lacks them); its tests are the dynamic preset's and the distributions
    test's."""
    macros = os.path.join(CHECKOUT, "packaging", "rpm", "fedora-cmake.macros")
    return package_builds.rpmbuild(["-tb", "--nodeps", "--nocheck", f"--load={macros}", tarball], into, env)


def arch_package(recipe, tarball, into, env):
    """The package that makepkg makes of the release's PKGBUILD."""
    return package_builds.makepkg([recipe, tarball], into, env)


def checksums(out):
    """SHA256SUMS over every file of the release, source/ too; the signatures stand outside."""
    files = []
    for folder, _, names in os.walk(out):
        files += [os.path.relpath(os.path.join(folder, name), out) for name in names]
    files = sorted((f for f in files if f != "SHA256SUMS" and not is_signature(f)), key=os.fsencode)
    text = "".join(f"{sha256_of(os.path.join(out, f))}  {f}\n" for f in files)
    with open(os.path.join(out, "SHA256SUMS"), "w", encoding="utf-8") as file:
        file.write(text)
    return text


def stamp(out, epoch):
    for folder, subfolders, names in os.walk(out):
        for name in subfolders + names:
            os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
    os.utime(out, (epoch, epoch))


def assemble(version, out, presets, published, url):
    epoch = str(build_tree.commit_time())
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    signer = Signer(settings.signing_keys(), epoch) if settings.signing_keys() else None
    os.makedirs(os.path.join(out, "source"))
    tarball = os.path.join(out, f"stillclock-{version}.tar.gz")
    gzipped(["git", "archive", "--format=tar", f"--prefix=stillclock-{version}/", "HEAD"], tarball,
            "git archive failed", cwd=CHECKOUT)
    # Fetched before anything is built, so that a release whose source cannot be had fails
    # at once.
    held = held_sources(presets)
    sources.fetch(os.path.join(out, "source"), held)
    debian = archives(version, presets, out, int(epoch))
    package_builds.arch_recipe(os.path.join(CHECKOUT, "packaging", "arch", "PKGBUILD"), version, [tarball],
                               os.path.join(out, "PKGBUILD"))
    with tempfile.TemporaryDirectory() as built:
        # The packages, as a distribution builds them from the tarball; their -dbgsym
        # packages and build records stay out of the release.
        try:
            made = debian_packages.build(tarball, built, debian, env)
        except ToolError as error:
            raise ToolError(f"the Debian packages could not be built: {error}") from error
        debs = [path for path in made if os.path.basename(path).startswith("stillclock_") and path.endswith(".deb")]
        check_packages_hold_their_sources(debs, held)
        for deb in debs:
            shutil.copyfile(deb, os.path.join(out, os.path.basename(deb)))
        packages = {"apt": debs, "rpm": rpm_package(tarball, built, env),
                    "arch": arch_package(os.path.join(out, "PKGBUILD"), tarball, built, env)}
        # A signed release's keys go out in a keyring package of each family, which the
        # repositories serve with the program, and which a first install fetches by a name
        # that stays.
        keyrings = {}
        if signer:
            os.makedirs(os.path.join(built, "keyring"))
            keyrings = keyring.packages(signer, url, int(epoch), os.path.join(built, "keyring"), env)
            for kind, made in keyrings.items():
                packages[kind] = packages[kind] + made
        repositories.publish(out, packages, published, signer, url, int(epoch))
        # Copied once signed: rpm signs the RPM in place.
        for package in (package for made in keyrings.values() for package in made):
            shutil.copyfile(package, os.path.join(out, keyring.fetched_name(package)))
    sums = checksums(out)
    if signer:
        for signed in ("SHA256SUMS", f"stillclock-{version}.tar.gz"):
            signer.detached(os.path.join(out, signed))
    stamp(out, int(epoch))
    return sums


def main(args):
    if len(args) < 3:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    version, out, presets = args[0], os.path.abspath(os.path.join(CHECKOUT, args[1])), args[2:]
    published, url = settings.published(), settings.repository_url()
    os.umask(0o022)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    # The release is made beside OUT and takes its place only once it is whole: the release
    # that OUT held (which PUBLISHED may name) is read as it is, and stays as it was where
    # this one fails.
    with tempfile.TemporaryDirectory(dir=os.path.dirname(out), prefix=f".{os.path.basename(out)}.") as making:
        made, earlier = os.path.join(making, "made"), os.path.join(making, "earlier")
        sums = assemble(version, made, presets, published, url)
        if os.path.lexists(out):
            os.rename(out, earlier)
        try:
            os.rename(made, out)
        except OSError as error:
            if os.path.lexists(earlier):
                os.rename(earlier, out)
            raise ToolError(f"cannot put the release in {out}: {error.strerror}") from error
    print(sums, end="")
    return 0
