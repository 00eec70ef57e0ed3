"""The release: every file that goes out, assembled in one folder.

  python3 -m tools release VERSION OUT_DIR PRESET...

For the presets named (every architecture, as make release names them) it writes the source
from git archive; per architecture an archive of the preset's built tree (tools/make-archive)
and the Debian package that dpkg-buildpackage makes of the source (tools/build-debs); the
Debian source of every C library a binary holds, in source/; the Arch PKGBUILD with the
source's checksum; and SHA256SUMS over them all. With SIGNING_KEY, detached signatures of
SHA256SUMS and of the source. Time stamps come from SOURCE_DATE_EPOCH (the commit's time). A
release that fails leaves no OUT_DIR behind: no binary goes out without its source.
"""
import os
import re
import shutil
import subprocess
import tempfile

from tools import ToolError, apt, architectures, pin as pins, sources

CHECKOUT = pins.CHECKOUT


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


def cache_entry(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as file:
        for line in file:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":", 1)[0] == name:
                return value
    raise ToolError(f"{build} has no {name}")


def archives(version, presets, out, env):
    """An archive per preset's tree, named as `uname -m` names the machines it runs on; the
    Debian architectures of the presets."""
    debian = []
    table = {row["debian"]: row for row in architectures.rows()}
    for preset in presets:
        build = os.path.join("build", preset)
        arch = cache_entry(build, "STILLCLOCK_DEB_ARCH")
        if arch not in table:
            raise ToolError(f"{arch} is not in architectures.json")
        debian.append(arch)
        run(["sh", "tools/make-archive", build, f"stillclock-{version}-{table[arch]['uname']}-linux", out],
            f"the archive of {build} could not be made", env=env)
    return debian


def check_packages_hold_their_sources(debs, held):
    """Each package holds a C library whose source goes out with it."""
    for deb in debs:
        used = as_source(apt.deb_field(deb, "Built-Using"))
        if used not in held:
            raise ToolError(f"{os.path.basename(deb)} holds '{apt.deb_field(deb, 'Built-Using')}', "
                            "whose source is not in source/")


def arch_recipe(version, tarball, out):
    with open(os.path.join(CHECKOUT, "packaging", "arch", "PKGBUILD"), encoding="utf-8") as file:
        recipe = file.read()
    recipe = re.sub(r"^pkgver=.*$", f"pkgver={version}", recipe, flags=re.MULTILINE)
    recipe = re.sub(r"^sha256sums=.*$", f"sha256sums=('{pins.sha256_of(tarball)}')", recipe, flags=re.MULTILINE)
    with open(os.path.join(out, "PKGBUILD"), "w", encoding="utf-8") as file:
        file.write(recipe)


def checksums(out):
    """SHA256SUMS over every file of the release, source/ too; the signatures stand outside."""
    files = []
    for folder, _, names in os.walk(out):
        files += [os.path.relpath(os.path.join(folder, name), out) for name in names]
    files = sorted((f for f in files if f != "SHA256SUMS" and not f.endswith(".asc")), key=os.fsencode)
    text = "".join(f"{pins.sha256_of(os.path.join(out, f))}  {f}\n" for f in files)
    with open(os.path.join(out, "SHA256SUMS"), "w", encoding="utf-8") as file:
        file.write(text)
    return text


def stamp(out, epoch):
    for folder, subfolders, names in os.walk(out):
        for name in subfolders + names:
            os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
    os.utime(out, (epoch, epoch))


def run(command, what, **options):
    result = subprocess.run(command, cwd=CHECKOUT, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise ToolError(f"{what}: {(result.stderr or result.stdout).strip()}")
    return result.stdout


def assemble(version, out, presets):
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or run(["git", "log", "-1", "--format=%ct"], "git log failed").strip()
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    os.makedirs(os.path.join(out, "source"))
    tarball = os.path.join(out, f"stillclock-{version}.tar.gz")
    with open(tarball, "wb") as file:
        archive = subprocess.Popen(["git", "archive", "--format=tar", f"--prefix=stillclock-{version}/", "HEAD"],
                                   cwd=CHECKOUT, stdout=subprocess.PIPE)
        subprocess.run(["gzip", "-9n"], stdin=archive.stdout, stdout=file, check=True)
        if archive.wait() != 0:
            raise ToolError("git archive failed")
    # Fetched before anything is built, so that a release whose source cannot be had fails
    # at once.
    held = held_sources(presets)
    sources.fetch(os.path.join(out, "source"), held)
    debian = archives(version, presets, out, env)
    with tempfile.TemporaryDirectory() as debs:
        # The packages, as a distribution builds them from the tarball; their -dbgsym
        # packages and build records stay out of the release.
        run(["sh", "tools/build-debs", tarball, debs, *debian], "the Debian packages could not be built", env=env)
        built = sorted(os.path.join(debs, name) for name in os.listdir(debs)
                       if name.startswith("stillclock_") and name.endswith(".deb"))
        check_packages_hold_their_sources(built, held)
        for deb in built:
            shutil.copyfile(deb, os.path.join(out, os.path.basename(deb)))
    arch_recipe(version, tarball, out)
    stamp(out, int(epoch))
    sums = checksums(out)
    if os.environ.get("SIGNING_KEY"):
        for signed in ("SHA256SUMS", f"stillclock-{version}.tar.gz"):
            run(["gpg", "--batch", "--yes", "--local-user", os.environ["SIGNING_KEY"], "--armor", "--detach-sign",
                 "--output", os.path.join(out, signed + ".asc"), os.path.join(out, signed)], f"gpg could not sign {signed}")
    return sums


def main(args):
    if len(args) < 3:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    version, out, presets = args[0], os.path.abspath(os.path.join(CHECKOUT, args[1])), args[2:]
    os.umask(0o022)
    shutil.rmtree(out, ignore_errors=True)
    try:
        print(assemble(version, out, presets), end="")
    except BaseException:
        shutil.rmtree(out, ignore_errors=True)
        raise
    return 0
