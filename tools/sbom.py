"""The bill of materials of a static binary that links the pinned C library: a CycloneDX 1.5
file that vulnerability scanners read, written from the sysroot's record and the build
root's lock, never typed.

  python3 -m tools sbom VERSION ARCH SYSROOT OUTPUT [--cross]

It names stillclock itself; the glibc the binary holds, by its Debian source package and by
the libc6-dev .deb the link took it from; the GCC runtime (libstdc++, libgcc) of the
toolchain that linked it, by its packages in the lock; and the operating system those
packages are Debian's of, which scanners need to match Debian's advisories. The same inputs
give the same bytes.
"""
import json
import urllib.parse

from tools import ToolError, build_root_lock as lock, replace_file, sysroot

# Debian 12, as the lock's suites are.
DISTRO = ("debian", "12")
GLIBC_LICENCE = "LGPL-2.1-or-later"
RUNTIME_LICENCE = "GPL-3.0-or-later WITH GCC-exception-3.1"


def purl(name, version, arch):
    """A Debian package's purl: pkg:deb/debian/NAME@VERSION?arch=ARCH&distro=debian-12."""
    return (f"pkg:deb/{DISTRO[0]}/{urllib.parse.quote(name, safe='')}@{urllib.parse.quote(version, safe='')}"
            f"?arch={arch}&distro={DISTRO[0]}-{DISTRO[1]}")


def runtime_packages(arch, native):
    """The lock's packages of the GCC runtime that a build for ARCH links: the native
    toolchain's, or the cross toolchain's for ARCH."""
    suffix = "" if native else f"-{arch}-cross"
    return [f"libstdc++-12-dev{suffix}", f"libgcc-12-dev{suffix}"]


def component(kind, name, version, package_url, licence, sha256=None):
    found = {"type": kind, "bom-ref": package_url, "name": name, "version": version, "purl": package_url,
             "licenses": [{"expression": licence}]}
    if sha256:
        found["hashes"] = [{"alg": "SHA-256", "content": sha256}]
    return found


def bill(version, arch, root, cross):
    record = sysroot.read_record(root)
    libc = record.get("libc6-dev")
    if libc is None or libc.source != "glibc":
        raise ToolError(f"the record of {root} names no libc6-dev built from glibc")
    glibc = component("library", "glibc", libc.source_version, purl("glibc", libc.source_version, "source"),
                      GLIBC_LICENCE)
    libc6_dev = component("library", "libc6-dev", libc.version, purl("libc6-dev", libc.version, arch),
                          GLIBC_LICENCE, libc.sha256)
    locked = lock.read_lock(lock.read_intent()).packages
    runtime = []
    for name in runtime_packages(arch, not cross):
        if name not in locked:
            raise ToolError(f"build-root.lock has no {name}")
        package_version, sha256 = locked[name]
        runtime.append(component("library", name, package_version,
                                 purl(name, package_version, "all" if cross else arch),
                                 RUNTIME_LICENCE, sha256))
    stillclock = {"type": "application", "bom-ref": "stillclock", "name": "stillclock", "version": version,
                  "licenses": [{"license": {"id": "ISC"}}],
                  "purl": f"pkg:generic/stillclock@{urllib.parse.quote(version, safe='')}?arch={arch}"}
    system = {"type": "operating-system", "bom-ref": "os", "name": DISTRO[0], "version": DISTRO[1]}
    held = [glibc, libc6_dev, *runtime]
    return {"bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
            "metadata": {"component": stillclock},
            "components": [system, *held],
            "dependencies": [{"ref": "stillclock", "dependsOn": [c["bom-ref"] for c in held]}]}


def main(args):
    cross = args[4:] == ["--cross"]
    if len(args) != 4 + cross:
        raise ToolError(__doc__.split("\n\n")[1].strip())
    version, arch, root, output = args[:4]
    replace_file(output, json.dumps(bill(version, arch, root, cross), indent=2) + "\n")
    return 0
