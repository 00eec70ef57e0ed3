"""Debian's archive and package database: the only module of the tools that runs apt or dpkg.

The archive is read through an apt state of the tools' own (its lists, cache and an empty
dpkg status in a folder they make), from the machine's own mirrors and keyrings, with the
suites each caller names; the machine's apt and dpkg state stay as they are.
"""
import functools
import glob
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
from dataclasses import dataclass

from tools import ToolError, md5_of, run, settings

SOURCES = ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list")),
           *sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))]


@dataclass(frozen=True)
class Mirror:
    uri: str
    signed_by: str
    security: bool


def _one_line_mirrors(text):
    for line in text.splitlines():
        words = line.split()
        if len(words) < 3 or words[0] != "deb":
            continue
        options = {}
        if words[1].startswith("["):
            while not words[1].endswith("]"):
                words[1:3] = [words[1] + " " + words[2]]
            options = dict(o.split("=", 1) for o in words[1][1:-1].split() if "=" in o)
            del words[1]
        # A flat repository ("deb file:/... /", as autopkgtest adds one while it runs) is a
        # folder of packages, not a mirror of Debian's suites.
        if not words[2].endswith("/"):
            yield Mirror(words[1], options.get("signed-by", ""), words[2].endswith("-security"))


def _deb822_mirrors(text):
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        for line in stanza.splitlines():
            match = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
            if match:
                fields[match[1].lower()] = match[2].strip()
        if "deb" not in fields.get("types", "").split() or fields.get("enabled", "yes") == "no":
            continue
        suites = fields.get("suites", "").split()
        if all(suite.endswith("/") for suite in suites):
            continue
        security = any(suite.endswith("-security") for suite in suites)
        for uri in fields.get("uris", "").split():
            yield Mirror(uri, fields.get("signed-by", ""), security)


def machine_mirrors():
    """The machine's own Debian mirrors, each once, in the order its sources name them."""
    mirrors = []
    for path in SOURCES:
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8") as file:
            text = file.read()
        found = _deb822_mirrors(text) if path.endswith(".sources") else _one_line_mirrors(text)
        mirrors += [m for m in found if m not in mirrors]
    if not mirrors:
        raise ToolError("this machine's apt sources name no Debian mirror")
    return mirrors


def sources_for(suites, types=("deb",)):
    """A deb822 sources list of SUITES on the machine's own mirrors, for the index TYPES
    ("deb", "deb-src"): a -security suite from its security mirror, the others from the main
    one."""
    mirrors = machine_mirrors()
    stanzas = []
    for suite in suites:
        security = suite.endswith("-security")
        chosen = [m for m in mirrors if m.security == security]
        if not chosen:
            raise ToolError(f"this machine's apt sources have no {'security ' if security else ''}mirror for {suite}")
        mirror = chosen[0]
        stanza = f"Types: {' '.join(types)}\nURIs: {mirror.uri}\nSuites: {suite}\nComponents: main\n"
        if mirror.signed_by:
            stanza += f"Signed-By: {mirror.signed_by}\n"
        stanzas.append(stanza)
    return "\n".join(stanzas)



def installed_version(name):
    """The version of package NAME that this machine has installed; None where it has none."""
    try:
        return installed_versions("", [name]).get(name)
    except ToolError:
        return None


def owner(path):
    """The installed package that holds the file PATH, as dpkg -S names it (NAME or
    NAME:ARCH); None where none does. A merged /usr may list it under /lib."""
    for asked in dict.fromkeys([path, re.sub(r"^/usr/lib/", "/lib/", path)]):
        said = subprocess.run(["dpkg", "-S", asked], capture_output=True, text=True)
        if said.returncode == 0 and said.stdout:
            return said.stdout.splitlines()[0].split(": ", 1)[0]
    return None


def installed_fields(package, fields):
    """{field: value} of the installed PACKAGE, as dpkg-query -W shows them (source:Package,
    source:Version, Built-Using, ...)."""
    said = run(["dpkg-query", "-W", "-f", "".join(f"${{{field}}}\\n" for field in fields), package],
               f"dpkg-query knows no {package}")
    return dict(zip(fields, said.split("\n")))


def source_inside(package, wanted):
    """(SOURCE, VERSION) of what the installed PACKAGE holds of the sources whose names match
    the pattern WANTED: a cross toolchain's package names it in Built-Using (glibc, gcc-12),
    a native one is built from it itself; None where neither."""
    fields = installed_fields(package, ["source:Package", "source:Version", "Built-Using"])
    for used in re.split(r", *", fields["Built-Using"]):
        match = re.fullmatch(rf"({wanted}) \(= ([^)]+)\)", used)
        if match:
            return match[1], match[2]
    if re.fullmatch(wanted, fields["source:Package"]):
        return fields["source:Package"], fields["source:Version"]
    return None


def own_architecture():
    """The Debian architecture of this machine, as dpkg names it."""
    return run(["dpkg", "--print-architecture"], "dpkg cannot name this machine's architecture").strip()


class ArchiveState:
    """An apt state of its own, in a temporary folder, reading SUITES for ARCHITECTURES (the
    first is apt's own) and the index TYPES ("deb", "deb-src"). STILLCLOCK_APT_SOURCES, where
    set, names a one-line-style sources list to read instead (the tests' own small archives)."""

    def __init__(self, suites, architectures=("amd64",), types=("deb",)):
        self._folder = tempfile.TemporaryDirectory(prefix="stillclock-apt.")
        folder = self._folder.name
        for sub in ("lists/partial", "cache/archives/partial", "sources.list.d"):
            os.makedirs(os.path.join(folder, sub))
        open(os.path.join(folder, "status"), "w").close()
        if settings.apt_sources():
            shutil.copyfile(settings.apt_sources(), os.path.join(folder, "sources.list"))
        else:
            with open(os.path.join(folder, "sources.list.d", "archive.sources"), "w") as file:
                file.write(sources_for(suites, types))
        config = {
            "APT::Architecture": f'"{architectures[0]}"',
            "APT::Architectures": "{ " + " ".join(f'"{a}";' for a in architectures) + " }",
            "Dir::State::Lists": f'"{folder}/lists"',
            "Dir::State::status": f'"{folder}/status"', "Dir::Cache": f'"{folder}/cache"',
            "Dir::Cache::pkgcache": '""', "Dir::Cache::srcpkgcache": '""',
            "Dir::Etc::SourceList": f'"{folder}/sources.list"', "Dir::Etc::SourceParts": f'"{folder}/sources.list.d"',
            "Acquire::Languages": '"none"'}
        # As root, apt would hand the download to its _apt user, who cannot write this folder.
        if os.geteuid() == 0:
            config["APT::Sandbox::User"] = '"root"'
        with open(os.path.join(folder, "apt.conf"), "w") as file:
            file.writelines(f"{name} {value};\n" for name, value in config.items())
        self._env = dict(os.environ, APT_CONFIG=os.path.join(folder, "apt.conf"), LC_ALL="C")
        run(["apt-get", "-q", "update"], "apt-get update could not read the archive", env=self._env)

    def close(self):
        self._folder.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def candidates(self, names):
        """{name: (version, sha256)} of each package's newest version in the suites."""
        found = {}
        for name in names:
            shown = run(["apt-cache", "show", "--no-all-versions", name],
                        f"the archive has no {name}", env=self._env)
            fields = dict(re.findall(r"^(Version|SHA256): (\S+)$", shown, re.MULTILINE))
            if "Version" not in fields or "SHA256" not in fields:
                raise ToolError(f"the archive does not say {name}'s version and SHA-256")
            found[name] = (fields["Version"], fields["SHA256"])
        return found


    def download(self, package, arch, version, into, what):
        """Downloads PACKAGE:ARCH=VERSION into INTO and gives its path; where apt cannot, raises
        WHAT with apt's reason (its first "E: " line)."""
        result = subprocess.run(["apt-get", "-q", "download", f"{package}:{arch}={version}"], cwd=into,
                                capture_output=True, text=True, env=self._env)
        said = (result.stdout + result.stderr).splitlines()
        errors = [line for line in said if line.startswith("E: ")]
        found = glob.glob(os.path.join(into, f"{package}_*_{arch}.deb"))
        if result.returncode != 0 or len(found) != 1:
            raise ToolError(f"{what}: {(errors or said or ['apt-get download gave no .deb'])[0]}")
        return found[0]

    def download_source(self, name, version, into):
        """Downloads the source package NAME VERSION (its .dsc and files) into INTO; whether
        apt could."""
        return subprocess.run(["apt-get", "-q", "source", "--download-only", f"{name}={version}"], cwd=into,
                              capture_output=True, env=self._env).returncode == 0

    def versions(self, package, arch):
        """The versions of PACKAGE:ARCH that the suites have, newest first."""
        shown = subprocess.run(["apt-cache", "madison", f"{package}:{arch}"], capture_output=True, text=True,
                               env=self._env).stdout
        found = [line.split("|")[1].strip() for line in shown.splitlines() if line.count("|") >= 2]
        return newest_first(found)


def newest_first(versions):
    """VERSIONS, each once, as Debian orders them, the newest first."""
    return sorted(set(versions), key=functools.cmp_to_key(compare_versions), reverse=True)


def compare_versions(one, other):
    """-1, 0 or 1 as Debian orders the versions ONE and OTHER (dpkg --compare-versions)."""
    if one == other:
        return 0
    return -1 if subprocess.run(["dpkg", "--compare-versions", one, "lt", other]).returncode == 0 else 1


def unpack_deb(deb, into):
    """Unpacks the files of the .deb DEB into INTO (dpkg-deb -x); nothing is installed."""
    run(["dpkg-deb", "-x", deb, into], f"dpkg-deb cannot unpack {os.path.basename(deb)}")


def deb_field(deb, field):
    """A control field of the .deb DEB, or "" where it has none."""
    return run(["dpkg-deb", "-f", deb, field], f"dpkg-deb cannot read {os.path.basename(deb)}").strip()


def deb_md5sums(deb):
    """The md5sums file of the .deb DEB, as its control archive holds it ("" where it has none)."""
    control = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True)
    if control.returncode != 0:
        raise ToolError(f"dpkg-deb cannot read the control files of {os.path.basename(deb)}")
    with tarfile.open(fileobj=io.BytesIO(control.stdout)) as archive:
        try:
            member = archive.extractfile("./md5sums")
        except KeyError:
            return ""
        return member.read().decode("utf-8", "surrogateescape") if member else ""




def served_hashes(root):
    """{(name, version): sha256} of every package in the indexes apt fetched into ROOT, which
    it checked against the suites' signed Release files, as it checked each .deb against
    them."""
    served = {}
    for index in glob.glob(os.path.join(root, "var/lib/apt/lists/*_Packages")):
        with open(index, encoding="utf-8", errors="replace") as file:
            for stanza in file.read().split("\n\n"):
                fields = dict(re.findall(r"^(Package|Version|SHA256): (\S+)$", stanza, re.MULTILINE))
                if len(fields) == 3:
                    served[fields["Package"], fields["Version"]] = fields["SHA256"]
    return served


def installed_versions(root, names):
    """{name: version} of NAMES as the dpkg database in ROOT has them installed."""
    shown = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
                 "${Package} ${Version} ${db:Status-Abbrev}\n", *names],
                "the build root's dpkg database does not list every locked package")
    return {name: version for name, version, status in
            (line.split(" ", 2) for line in shown.splitlines()) if status.startswith("ii")}


def altered_files(root, name):
    """The files of package NAME in ROOT whose MD5 is not the one dpkg recorded."""
    info = f"{root}/var/lib/dpkg/info"
    sums = next((p for p in (f"{info}/{name}.md5sums", *glob.glob(f"{info}/{name}:*.md5sums"))
                 if os.path.exists(p)), None)
    if sums is None:
        return []
    altered = []
    with open(sums, encoding="utf-8", errors="surrogateescape") as file:
        for line in file:
            expected, path = line.rstrip("\n").split("  ", 1)
            if md5_of(os.path.join(root, path)) != expected:
                altered.append("/" + path)
    return altered


def main(args):
    """python3 -m tools apt sources-list SUITE...: the deb822 list of SUITES on this machine's
    own mirrors, as the build root and the fresh roots are made from."""
    if len(args) < 2 or args[0] != "sources-list":
        raise ToolError("usage: python3 -m tools apt sources-list SUITE...")
    print(sources_for(args[1:]), end="")
    return 0
