"""Debian packages of the tests' own, as small as dpkg-deb makes them."""
import hashlib
import os
import subprocess


def deb(folder, version="1.0-1", files=None, **fields):
    """PACKAGE_VERSION_ARCH.deb in FOLDER (stillclock and amd64 unless FIELDS say otherwise),
    whose control holds FIELDS besides its own, and which holds FILES ({path: bytes}) with
    their md5sums, as Debian's packages do."""
    control = {"Package": "stillclock", "Version": version, "Architecture": "amd64",
               "Maintainer": "t <t@example.org>", **fields, "Description": fields.get("Description", "test")}
    root = os.path.join(folder, f"root-{control['Package']}-{version}")
    os.makedirs(os.path.join(root, "DEBIAN"))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as file:
        file.write("".join(f"{name}: {value}\n" for name, value in control.items()))
    sums = []
    for path, content in sorted((files or {}).items()):
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "wb") as file:
            file.write(content)
        sums.append(f"{hashlib.md5(content).hexdigest()}  {path}\n")
    if sums:
        with open(os.path.join(root, "DEBIAN", "md5sums"), "w") as file:
            file.writelines(sums)
    path = os.path.join(folder, f"{control['Package']}_{version.split(':')[-1]}_{control['Architecture']}.deb")
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, path], check=True, capture_output=True)
    return path


def arch_package(folder, version, name="stillclock"):
    """NAME-VERSION-x86_64.pkg.tar.zst in FOLDER: a .PKGINFO and one file, which is all that
    repo-add reads of a package."""
    root = os.path.join(folder, f"arch-{name}-{version}")
    os.makedirs(os.path.join(root, "usr", "bin"))
    with open(os.path.join(root, "usr", "bin", name), "w") as file:
        file.write(version + "\n")
    with open(os.path.join(root, ".PKGINFO"), "w") as file:
        file.write(f"pkgname = {name}\npkgbase = {name}\npkgver = {version}\npkgdesc = test\nurl = https://example.org\n"
                   "builddate = 1\npackager = t <t@example.org>\nsize = 1\narch = x86_64\nlicense = ISC\n")
    path = os.path.join(folder, f"{name}-{version}-x86_64.pkg.tar.zst")
    subprocess.run(["bsdtar", "--zstd", "-cf", path, "-C", root, ".PKGINFO", "usr"], check=True, capture_output=True)
    return path
