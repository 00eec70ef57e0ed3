"""The release's package repositories, which apt, dnf and pacman follow, so that a rebuild
reaches everyone who installed an earlier one as an upgrade.

  apt/   apt-ftparchive's: pool/main/s/stillclock/, dists/stable/ (Release dated at the
         commit, InRelease, Release.gpg, indices by hash); stillclock.sources, naming the
         keyring package's keys, and stillclock.pref, which let this repository give
         stillclock and its keyring packages and nothing else
  rpm/   createrepo_c's over the signed RPMs, with repodata/repomd.xml.asc; stillclock.repo
  arch/  repo-add --sign's stillclock database over the signed packages; stillclock.conf

Each holds the release's packages (the keyring packages among them, tools/keyring.py) and
every package that the earlier release, when given one, served: the published folder the
next release is made from. The files that point at the repositories name them under URL,
where the release's folder is served.
"""
import glob
import os
import shutil
import tempfile
import time

from tools import ToolError, apt, run
from tools.signing import KEY_FILE, KEYRING_FILE

SUITE, COMPONENT, ORIGIN = "stable", "main", "stillclock"
# Where each repository keeps its packages, under its folder.
POOLS = {"apt": "pool/main/s/stillclock", "rpm": "packages", "arch": "."}
PATTERNS = {"apt": "*.deb", "rpm": "*.rpm", "arch": "*.pkg.tar.zst"}


# What points each family's package manager at its repository, and at the keys in the
# keyring packages (tools/keyring.py), which install the first two where apt and dnf read them.
APT_KEYRING = "/usr/share/keyrings/stillclock-archive-keyring.gpg"
RPM_KEY = "/etc/pki/rpm-gpg/RPM-GPG-KEY-stillclock"
# The packages that this repository may give: a specific pin outranks the general one, so
# these at the default priority and nothing else from here, whatever it may serve one day.
APT_PACKAGES = ("stillclock", "stillclock-archive-keyring", "stillclock-apt-source")
APT_PREFERENCES = (f"Package: *\nPin: release o={ORIGIN}\nPin-Priority: -1\n\n"
                   f"Package: {' '.join(APT_PACKAGES)}\nPin: release o={ORIGIN}\nPin-Priority: 500\n")


def apt_source(url):
    return (f"Types: deb\nURIs: {url}/apt\nSuites: {SUITE}\nComponents: {COMPONENT}\n"
            f"Signed-By: {APT_KEYRING}\n")


def rpm_repo(url):
    return (f"[stillclock]\nname=stillclock\nbaseurl={url}/rpm\nenabled=1\ngpgcheck=1\nrepo_gpgcheck=1\n"
            f"skip_if_unavailable=False\ngpgkey=file://{RPM_KEY}\n")


def arch_conf(url):
    return f"[stillclock]\nSigLevel = Required\nServer = {url}/arch\n"


def published_packages(kind, published):
    """The packages (with an Arch package's signature) that the release in PUBLISHED served."""
    if not published:
        return []
    if not os.path.isdir(os.path.join(published, kind)):
        raise ToolError(f"{published} holds no {kind}/ repository to publish into")
    found = glob.glob(os.path.join(published, kind, POOLS[kind], PATTERNS[kind]))
    return sorted(found + [path + ".sig" for path in found if os.path.exists(path + ".sig")])


def fill_pool(kind, repository, packages, published, epoch):
    """The pool of one repository: the earlier release's packages and this one's. A package
    served already must come back byte for byte: a rebuild takes a new revision."""
    pool = os.path.join(repository, POOLS[kind])
    os.makedirs(pool, exist_ok=True)
    for package in published_packages(kind, published) + packages:
        into = os.path.join(pool, os.path.basename(package))
        if os.path.exists(into):
            with open(into, "rb") as one, open(package, "rb") as other:
                if one.read() != other.read():
                    raise ToolError(f"{os.path.basename(package)} is published already with other bytes: "
                                    "a rebuild takes a new package revision")
            continue
        shutil.copyfile(package, into)
        os.utime(into, (epoch, epoch))
    return sorted(glob.glob(os.path.join(pool, PATTERNS[kind])))


def apt_repository(out, debs, published, signer, url, epoch):
    repository = os.path.join(out, "apt")
    pooled = fill_pool("apt", repository, debs, published, epoch)
    # A package for all architectures (the keyring) goes into every architecture's index.
    architectures = sorted({apt.deb_field(deb, "Architecture") for deb in pooled} - {"all"})
    dists = os.path.join(repository, "dists", SUITE)
    for architecture in architectures:
        os.makedirs(os.path.join(dists, COMPONENT, f"binary-{architecture}"))
    with tempfile.TemporaryDirectory() as cache:
        config = os.path.join(cache, "apt-ftparchive.conf")
        with open(config, "w", encoding="utf-8") as file:
            file.write(f'Dir::ArchiveDir "{repository}";\nDir::CacheDir "{cache}";\n'
                       'TreeDefault::Directory "pool/";\nTreeDefault::Contents " ";\n'
                       'Default::Packages::Compress ". gzip xz";\n'
                       f'Tree "dists/{SUITE}" {{ Sections "{COMPONENT}"; Architectures "{" ".join(architectures)}"; }};\n')
        run(["apt-ftparchive", "generate", config], "apt-ftparchive could not index the packages")
    fields = {"Origin": ORIGIN, "Label": ORIGIN, "Suite": SUITE, "Codename": SUITE,
              "Architectures": " ".join(architectures), "Components": COMPONENT,
              "Description": "stillclock, the known-good i3bar status stream", "Acquire-By-Hash": "yes",
              "Date": time.strftime("%a, %d %b %Y %H:%M:%S UTC", time.gmtime(epoch))}
    options = [f"-oAPT::FTPArchive::Release::{name}={value}" for name, value in fields.items()]
    options.append("-oAPT::FTPArchive::DoByHash=true")
    release = run(["apt-ftparchive", *options, "release", "."], "apt-ftparchive could not write the Release",
                  cwd=dists)
    with open(os.path.join(dists, "Release"), "w", encoding="utf-8") as file:
        file.write(release)
    if signer:
        signer.clearsigned(os.path.join(dists, "Release"), os.path.join(dists, "InRelease"))
        signer.detached(os.path.join(dists, "Release"), suffix=".gpg")
    write(repository, "stillclock.sources", apt_source(url))
    write(repository, "stillclock.pref", APT_PREFERENCES)


def rpm_repository(out, rpms, published, signer, url, epoch):
    repository = os.path.join(out, "rpm")
    if signer:
        for rpm in rpms:
            signer.rpm(rpm)
    fill_pool("rpm", repository, rpms, published, epoch)
    # No sqlite databases, which are not reproducible; every time in repomd.xml is the commit's.
    run(["createrepo_c", "--quiet", "--no-database", "--revision", str(epoch), "--set-timestamp-to-revision",
         "--checksum", "sha256", repository], "createrepo_c could not index the RPMs")
    if signer:
        signer.detached(os.path.join(repository, "repodata", "repomd.xml"))
    write(repository, "stillclock.repo", rpm_repo(url))


def arch_repository(out, packages, published, signer, url, epoch):
    repository = os.path.join(out, "arch")
    if signer:
        for package in packages:
            signer.detached(package, armor=False, by_every_key=False)
        packages = packages + [package + ".sig" for package in packages]
    pooled = fill_pool("arch", repository, packages, published, epoch)
    # repo-add packs its entries with the time it wrote them: the bsdtar it is given dates them
    # at the commit. Its signature of the database is dated when it signs.
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch),
               PATH=os.path.join(os.path.dirname(__file__), "at-the-commit") + os.pathsep + os.environ["PATH"])
    # The database lists one version of each package: the newest, whatever the order of the
    # pool's names (1.0-10 sorts before 1.0-9).
    run(["repo-add", "--quiet", "--prevent-downgrade", *(["--sign", "--key", signer.first] if signer else []),
         os.path.join(repository, "stillclock.db.tar.gz"), *pooled], "repo-add could not make the database", env=env)
    # repo-add links stillclock.db to the tarball; static hosts do not all serve links.
    for name in ("stillclock.db", "stillclock.files", "stillclock.db.sig", "stillclock.files.sig"):
        link = os.path.join(repository, name)
        if os.path.islink(link):
            target = os.path.realpath(link)
            os.remove(link)
            shutil.copyfile(target, link)
    write(repository, "stillclock.conf", arch_conf(url))


def write(folder, name, text):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as file:
        file.write(text)


def publish(out, built, published, signer, url, epoch):
    """Every repository of the release in OUT, from BUILT ({"apt": debs, "rpm": rpms,
    "arch": packages}) and the packages that PUBLISHED (an earlier release's folder) served."""
    apt_repository(out, built["apt"], published, signer, url, epoch)
    rpm_repository(out, built["rpm"], published, signer, url, epoch)
    arch_repository(out, built["arch"], published, signer, url, epoch)
    if signer:
        signer.public_key(os.path.join(out, KEY_FILE))
        signer.public_key(os.path.join(out, KEYRING_FILE), armor=False)
