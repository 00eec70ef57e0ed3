"""Every setting that the tools take from the environment, with its default: the only reader
of them. The Makefile passes its own variables of the same names through, and sets no
default of its own for any of them.

  STILLCLOCK_PIN, STILLCLOCK_PIN_INTENT   the C library's lock and intent (the tests' own files)
  STILLCLOCK_ARCHITECTURES                 another architectures table (the tests', with fewer rows)
  STILLCLOCK_APT_SOURCES                   a sources list read instead of the project's archive
  STILLCLOCK_SYSROOT_CACHE                 where sysroots are kept (build/sysroots)
  STILLCLOCK_SOURCE_CACHE                  where fetched source packages are kept (build/sources)
  STILLCLOCK_C_LIBRARY_CACHE               where the C libraries built here are kept (the
                                           project's cache, else build/c-library)
  XDG_CACHE_HOME                           the user's cache, of which the project's is stillclock/
  SOURCE_DATE_EPOCH                        the commit's time, which every file of a release carries
  SIGNING_KEY                              the keys that sign a release, the first first (none:
                                           nothing is signed)
  GNUPGHOME                                the signing key's home (~/.gnupg)
  PUBLISHED                                the earlier release's folder, whose packages the
                                           repositories serve as well (none)
  REPOSITORY_URL                           where the release's folder is served
"""
import os

from tools import CHECKOUT

DEFAULT_REPOSITORY_URL = "file:///srv/stillclock"
# What the build root passes on to the command run inside it, beside every STILLCLOCK_ setting.
PASSED = ("SOURCE_DATE_EPOCH", "SIGNING_KEY", "GNUPGHOME", "XDG_CACHE_HOME", "DEB_BUILD_OPTIONS", "PUBLISHED",
          "REPOSITORY_URL")


def _given(name):
    return os.environ.get(name) or None


def _path(name, default):
    return os.path.abspath(_given(name) or default)


def pin():
    return _given("STILLCLOCK_PIN") or os.path.join(CHECKOUT, "c-library.pin")


def pin_intent():
    return _given("STILLCLOCK_PIN_INTENT") or os.path.join(CHECKOUT, "c-library.packages")


def architectures_table():
    return _given("STILLCLOCK_ARCHITECTURES") or os.path.join(CHECKOUT, "architectures.json")


def apt_sources():
    """A one-line-style sources list to read instead of the project's archive, or None."""
    return _given("STILLCLOCK_APT_SOURCES")


def sysroot_cache():
    return _path("STILLCLOCK_SYSROOT_CACHE", os.path.join(CHECKOUT, "build", "sysroots"))


def source_cache():
    return _path("STILLCLOCK_SOURCE_CACHE", os.path.join(CHECKOUT, "build", "sources"))


def c_library_cache():
    """Where the C libraries built here are kept, where it is given; else None."""
    given = _given("STILLCLOCK_C_LIBRARY_CACHE")
    return os.path.abspath(given) if given else None


def project_cache():
    """The user's cache of the project's own: the build roots, the C library built here."""
    base = _given("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "stillclock")


def commit_time():
    """SOURCE_DATE_EPOCH where it is given, as a number; else None."""
    given = _given("SOURCE_DATE_EPOCH")
    return int(given) if given else None


def signing_keys():
    """The keys that sign, the first first: "K1 K2" while a new key takes over from an old one."""
    return (_given("SIGNING_KEY") or "").split()


def gnupg_home(home):
    return _given("GNUPGHOME") or os.path.join(home, ".gnupg")


def published():
    """The earlier release's folder, as an absolute path, or None."""
    given = _given("PUBLISHED")
    return os.path.abspath(given) if given else None


def repository_url():
    return _given("REPOSITORY_URL") or DEFAULT_REPOSITORY_URL


def passed_to_the_build_root():
    """{name: value} of the caller's settings that the command inside the build root sees."""
    return {name: value for name, value in os.environ.items()
            if name in PASSED or (name.startswith("STILLCLOCK_") and name != "STILLCLOCK_BUILD_ROOT")}
