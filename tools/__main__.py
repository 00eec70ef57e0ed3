"""python3 -m tools VERB [ARGS...]: the machinery's one way in.

  build-root lock            rewrite build-root.lock from the archive
  build-root path            make or take the build root, print where it is
  build-root run -- CMD...   run CMD in the build root, in this checkout
  architectures FIELD...     the architectures table's fields, a row a line
  pin QUERY...               what the C library's lock says (python3 -m tools pin, for the list)
  sysroot ARCH...            make or take each architecture's sysroot, print its path
  sources OUT NAME=VERSION...  fetch Debian source packages into OUT
  c-library status|pin [GLIBC]|build ARCH  whether a newer glibc can be released; rewrite
                             the lock (for it); build an architecture's C library from its source
  build-tree entry|archive|stripped-sums ...  what a preset's build tree holds and gives
  debs TARBALL OUT ARCH...   the Debian packages of a release tarball
  release VERSION OUT PRESET...  every file of a release, in OUT
  sbom VERSION ARCH SYSROOT OUT  the bill of materials of a build against SYSROOT
  notices CXX VERSION ARCH OUT [LINK_FLAG...]  the notices and built-using of a build against a sysroot
  apt sources-list SUITE...  a sources list of SUITES on this machine's own mirrors
"""
import sys

from tools import (ToolError, apt, architectures, build_root, build_tree, c_library, c_library_pin as pin, debs,
                   notices, release, sbom, sources, sysroot)

VERBS = {"build-root": build_root.main, "architectures": architectures.main, "pin": pin.main,
         "sysroot": sysroot.main, "sources": sources.main, "c-library": c_library.main,
         "build-tree": build_tree.main, "debs": debs.main, "release": release.main, "sbom": sbom.main, "apt": apt.main,
         "notices": notices.main}


def main(argv):
    if len(argv) < 1 or argv[0] not in VERBS:
        sys.stderr.write(__doc__)
        return 2
    try:
        return VERBS[argv[0]](argv[1:])
    except ToolError as error:
        print(f"{argv[0]}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
