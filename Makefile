# The front door: everything real happens in CMakePresets.json.
#
#   make                 build build/host/stillclock with this machine's compiler and C library
#   make run             build it and start the stream; build output goes to stderr
#   make install         PREFIX (/usr/local) and DESTDIR as usual; make uninstall undoes it
#   make check           in the build root (made the first time from build-root.lock; a plain
#                        user needs uidmap and subordinate ids for it),
#                        build and test every preset and the packages, and name every failure;
#                        JOBS=<n> compiler jobs in all (the presets build side by side), and
#                        tests at once in each preset's suite
#   make deps            only install what making the build root needs on the host (as root;
#                        through sudo, uidmap for the plain user as well)
#   make build-deps      only install what make, make run and make install need on the host
#                        (as root)
#   make build-root-lock rewrite build-root.lock from Debian 12's archive
#   make release         dist/: a .deb and an archive per architecture, an RPM and an Arch
#                        package, the source, the C library's source (fetched from Debian's
#                        archive), apt, RPM and Arch repositories, SHA256SUMS; SIGNING_KEY=<key
#                        ids> signs them with gpg; PUBLISHED=<earlier dist> serves its packages
#                        too; REPOSITORY_URL=<where dist/ is served>
#   make bench           measure stillclock against its peers; rewrites docs/benchmarks.*
#   make fresh-machine-test   make deps, make run and every architecture's binary in fresh
#                        Debian 13 and 12 roots, each binary byte for byte this machine's,
#                        and apt installing and upgrading stillclock from a release's repository
#   make c-library-status     whether Debian 12 has a newer glibc than c-library.pin (exit 3)
#   make c-library-update     where it has: lock it and move every package to its next revision,
#                             in a committed tree (exit 0 with nothing changed where it has not)
#   make c-library-pin [GLIBC=<version>]   rewrite c-library.pin, the lock of c-library.packages
#                             (for that glibc, which c-library.packages then names)

PREFIX ?= /usr/local
DESTDIR ?=
# The gpg keys that make release signs with, the first first (each made before the commit, as
# its signatures are dated at the commit; two while a new key takes over, "OLD NEW", then
# "NEW": docs/releasing.md); without one nothing is signed.
SIGNING_KEY ?=
# The earlier release's folder (dist itself, say), whose packages the new release's
# repositories serve as well: how a rebuild reaches its users as an upgrade.
PUBLISHED ?=
# Where dist/ will be served, as its stillclock.sources, stillclock.repo and stillclock.conf
# name it (where none is given, tools/settings.py's default, file:///srv/stillclock).
REPOSITORY_URL ?=
# The version lives in CMakeLists.txt's project(); everything else reads it from there.
VERSION := $(shell sed -n "s/^project.stillclock VERSION \([0-9.]*\).*/\1/p" CMakeLists.txt)
# Release files take their time stamps from the commit, so that they are reproducible.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
export SOURCE_DATE_EPOCH

# What building the program on the host takes (make, make run, make install). Everything
# else runs in the build root (build-root.packages says what it holds), and the host needs
# only what makes and enters it: for a plain user, uidmap too, which make deps adds when a
# plain user runs it through sudo.
BUILD_PACKAGES := cmake make g++
BUILD_ROOT_PACKAGES := mmdebstrap python3 $(if $(filter-out 0,$(SUDO_UID)),uidmap)
# The tree that make, make run and make install build in (a test gives one of its own).
HOST_TREE ?= build/host
# Root in someone else's checkout (sudo make run, sudo make install) builds as the
# checkout's owner, so that nothing of root's is left in the user's tree; make install then
# only copies what that build made. Python leaves no byte code there either.
OWNER := $(shell stat -c %u .)
ifeq ($(shell id -u),0)
ifneq ($(OWNER),0)
AS_OWNER := setpriv --reuid=$(OWNER) --regid=$(shell stat -c %g .) --clear-groups
export PYTHONDONTWRITEBYTECODE := 1
endif
endif
# How many jobs the builds run at once, all presets together, and how many tests each
# preset's suite runs at once: the cores this run may use (nproc counts those that the
# affinity mask allows, as under taskset).
JOBS ?= $(shell nproc)
# One preset per architecture (architectures.json), each building into build/<preset>, and
# their Debian names, as c-library.pin and tools/sysroot.py name them; then the dynamic and
# the sanitizer builds. Read only where used: a host that only builds its own binary may
# have no python3.
ARCHITECTURES = $(shell python3 -m tools architectures preset)
SYSROOTS = $(shell python3 -m tools architectures debian)
PRESETS = $(ARCHITECTURES) dynamic sanitize
# make check, make binaries, make release, make bench, the presets' targets and the pin's run
# in the build root, whatever Debian the host runs: outside it, each is the same target run
# there (tools/build_root.py).
IN_BUILD_ROOT := check sysroots binaries release bench c-library-status c-library-pin c-library-update
# What make install puts under PREFIX, and so what make uninstall removes.
INSTALLED := bin/stillclock share/man/man1/stillclock.1.gz \
	share/doc/stillclock/LICENSE share/doc/stillclock/CHANGELOG.md share/doc/stillclock/THIRD-PARTY-NOTICES

.PHONY: all run install uninstall deps build-deps check sysroots binaries release bench clean fresh-machine-test build-root-lock fresh-check-test fresh-release-test \
	c-library-status c-library-pin c-library-update

# The program alone, as a distribution builds it: the host's own compiler and C library
# (build/host, no tests, no sysroot), on whatever Debian release this is. The release
# binaries are the presets' and link the pinned C library instead.
all:
	@tools/need-packages --hint build-deps $(BUILD_PACKAGES) >&2
	@stray=$$(find "$(HOST_TREE)" ! -user $(OWNER) -print -quit 2>/dev/null); [ -z "$$stray" ] || { echo \
		"make: $$stray is not the checkout owner's, left by an earlier make as root; remove the tree with: sudo rm -rf $(HOST_TREE)" \
		>&2; exit 1; }
	$(AS_OWNER) cmake --preset host -B "$(HOST_TREE)" >/dev/null
	$(AS_OWNER) cmake --build "$(HOST_TREE)" --parallel --target stillclock man_page >/dev/null

run:
	@$(MAKE) --no-print-directory all >&2
	@exec "$(HOST_TREE)/stillclock"

# cmake --install writes the list of what it installed into the tree: it stays the owner's.
install: all
	DESTDIR="$(DESTDIR)" cmake --install "$(HOST_TREE)" --prefix "$(PREFIX)" --strip
	@chown --reference="$(HOST_TREE)" "$(HOST_TREE)/install_manifest.txt"

uninstall:
	rm -f $(addprefix "$(DESTDIR)$(PREFIX)"/,$(INSTALLED))
	rmdir "$(DESTDIR)$(PREFIX)/share/doc/stillclock" 2>/dev/null || true

# Only what makes and enters the build root, without Recommends (mmdebstrap's would upgrade
# the machine's login and passwd); nothing else goes onto the host.
deps:
	@tools/need-packages --without-recommends $(BUILD_ROOT_PACKAGES)

build-deps:
	@tools/need-packages --hint build-deps $(BUILD_PACKAGES)

build-root-lock:
	@tools/need-packages --without-recommends $(BUILD_ROOT_PACKAGES) apt
	python3 -m tools build-root lock

# Fresh Debian 13 and 12 roots, made with mmdebstrap (which make deps installs), as root; it
# says why where it cannot run.
fresh-machine-test: binaries
	sh tests/fresh/machine_test.sh

# make check in a fresh root of SUITE (bookworm, trixie), as root or, with WHO=plain, as a
# plain user; not part of check: it is a second make check.
SUITE ?= bookworm
WHO ?= root
fresh-check-test: deps
	sh tests/fresh/check_test.sh $(SUITE) $(WHO)

# make release here and in a fresh root of SUITE: the same SHA256SUMS (not part of check).
fresh-release-test: deps
	sh tests/fresh/release_test.sh $(SUITE)

ifndef STILLCLOCK_BUILD_ROOT
define in_build_root
	@PUBLISHED="$(PUBLISHED)" REPOSITORY_URL="$(REPOSITORY_URL)" \
		python3 -m tools build-root run -- make --no-print-directory $@ JOBS=$(JOBS) SIGNING_KEY="$(SIGNING_KEY)" \
		$(if $(TARGETS),TARGETS="$(TARGETS)") $(if $(GLIBC),GLIBC="$(GLIBC)") \
		$(if $(filter command line,$(origin ARCHITECTURES)),ARCHITECTURES="$(ARCHITECTURES)")
endef
$(IN_BUILD_ROOT): deps
	$(in_build_root)
preset-%: deps
	$(in_build_root)
else

# A preset that fails to build fails its tests: the others still build and run theirs.
check:
	-@$(MAKE) --no-print-directory sysroots
	-+$(MAKE) --no-print-directory -k -j$(JOBS) --output-sync=recurse $(addprefix preset-,$(PRESETS))
	TEST_JOBS=$(JOBS) sh tools/check-all $(PRESETS)

# Every architecture's sysroot (tools/sysroot.py), before any preset is configured: the
# toolchain files then only take them. The first time, riscv64's C library takes minutes to
# build, and its progress shows as it comes here, where the presets' output waits until each
# is done.
sysroots:
	@python3 -m tools sysroot $(SYSROOTS) >/dev/null

# Every architecture's static binary and man page, without the tests.
binaries: sysroots
	+$(MAKE) --no-print-directory -j$(JOBS) --output-sync=recurse $(addprefix preset-,$(ARCHITECTURES)) \
		TARGETS="stillclock man_page"

# One preset, configured and built. The presets build side by side and share make's job
# slots: a cross preset spends much of its build in one compiler (GoogleTest's), which
# leaves the other cores to the next preset. TARGETS: what to build (all of it when empty).
preset-%:
	cmake --preset $* -DBUILD_TESTING=ON >/dev/null
	+cmake --build --preset $* $(if $(TARGETS),--target $(TARGETS))

release: binaries
	SIGNING_KEY="$(SIGNING_KEY)" PUBLISHED="$(PUBLISHED)" REPOSITORY_URL="$(REPOSITORY_URL)" \
		python3 -m tools release $(VERSION) dist $(ARCHITECTURES)

# Not part of check: it takes about six minutes and rewrites docs/benchmarks.*.
bench: binaries
	python3 bench/run_bench.py build docs $(ARCHITECTURES)

c-library-status:
	python3 -m tools c-library status

c-library-pin:
	python3 -m tools c-library pin $(GLIBC)

c-library-update:
	python3 -m tools c-library update
endif

clean:
	rm -rf build dist
