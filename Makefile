# The front door: everything real happens in CMakePresets.json.
#
#   make                 build build/host/stillclock with this machine's compiler and C library
#   make run             build it and start the stream; build output goes to stderr
#   make install         PREFIX (/usr/local) and DESTDIR as usual; make uninstall undoes it
#   make check           install what the tests need (as root), build and test every preset and
#                        the packages, and name every failure at the end;
#                        JOBS=<n> compiler jobs in all (the presets build side by side), and
#                        tests at once in each preset's suite
#   make deps            only install what make check needs (as root)
#   make release         dist/: a .deb and an archive per architecture, the source, the C
#                        library's source (fetched from Debian's archive), SHA256SUMS;
#                        SIGNING_KEY=<key id> signs SHA256SUMS and the source with gpg
#   make bench           measure stillclock against its peers; rewrites docs/benchmarks.*
#   make fresh-machine-test   make run in a fresh Debian 13 root; make deps, make run and every
#                        preset in a fresh Debian 12 one
#   make c-library-status     whether Debian 12 has a newer glibc than c-library.pin (exit 3)
#   make c-library-pin GLIBC=<version>   rewrite c-library.pin for that glibc

PREFIX ?= /usr/local
DESTDIR ?=
# The gpg key that make release signs with; without it nothing is signed.
SIGNING_KEY ?=
# The version lives in CMakeLists.txt's project(); everything else reads it from there.
VERSION := $(shell sed -n "s/^project.stillclock VERSION \([0-9.]*\).*/\1/p" CMakeLists.txt)
# Release files take their time stamps from the commit, so that they are reproducible.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
export SOURCE_DATE_EPOCH

# What building the program takes (make, make run, make install); the tests' packages come
# with make check and make deps.
BUILD_PACKAGES := cmake make g++
UNIT_TEST_PACKAGES := googletest libgtest-dev python3
CROSS_PACKAGES := g++-aarch64-linux-gnu g++-arm-linux-gnueabihf g++-i686-linux-gnu \
	g++-riscv64-linux-gnu g++-s390x-linux-gnu
# make release: the .debs with dpkg-buildpackage (amd64's with its tests), the C library's
# source through apt, and the signatures.
RELEASE_PACKAGES := dpkg-dev debhelper apt gpg strace file binutils man-db
# The pinned C library's tests make small archives of their own.
PIN_PACKAGES := apt-utils
# Building riscv64's C library from the pinned glibc source with Debian's own rules: the
# source package's build dependencies that a cross build of it takes on Debian 12.
C_LIBRARY_BUILD_PACKAGES := dpkg-dev debhelper quilt autoconf gawk bison gperf gettext rdfind \
	symlinks netbase file xz-utils python3
# The distributions' own tools: autopkgtest, rpmbuild and rpmlint, makepkg (which wants
# pacman, bsdtar and fakeroot).
DISTRIBUTION_PACKAGES := autopkgtest rpm rpmlint cpio makepkg pacman-package-manager libarchive-tools fakeroot
TEST_PACKAGES := $(BUILD_PACKAGES) $(UNIT_TEST_PACKAGES) $(CROSS_PACKAGES) $(C_LIBRARY_BUILD_PACKAGES) \
	$(RELEASE_PACKAGES) $(PIN_PACKAGES) \
	$(DISTRIBUTION_PACKAGES) qemu-user lintian \
	i3-wm xvfb imagemagick xdotool fonts-dejavu-core sway grim
BENCH_PACKAGES := $(BUILD_PACKAGES) $(UNIT_TEST_PACKAGES) $(CROSS_PACKAGES) $(C_LIBRARY_BUILD_PACKAGES) \
	strace valgrind file binutils i3status i3blocks gnuplot-nox fonts-dejavu-core
# How many jobs the builds run at once, all presets together, and how many tests each
# preset's suite runs at once: the cores this run may use (nproc counts those that the
# affinity mask allows, as under taskset).
JOBS ?= $(shell nproc)
# One preset per architecture, each building into build/<preset>, and the sanitizer build.
ARCHITECTURES := native aarch64 armhf i386 riscv64 s390x
# Their Debian names, as c-library.pin and tools/fetch-sysroot name them.
SYSROOTS := amd64 arm64 armhf i386 riscv64 s390x
PRESETS := $(ARCHITECTURES) dynamic sanitize
# What make install puts under PREFIX, and so what make uninstall removes.
INSTALLED := bin/stillclock share/man/man1/stillclock.1.gz \
	share/doc/stillclock/LICENSE share/doc/stillclock/CHANGELOG.md share/doc/stillclock/THIRD-PARTY-NOTICES

.PHONY: all run install uninstall deps check sysroots binaries release bench clean fresh-machine-test \
	c-library-status c-library-pin $(addprefix preset-,$(PRESETS))

# The program alone, as a distribution builds it: the host's own compiler and C library
# (build/host, no tests, no sysroot), on whatever Debian release this is. The release
# binaries are the presets' and link the pinned C library instead.
all:
	@tools/need-packages $(BUILD_PACKAGES) >&2
	cmake --preset host >/dev/null
	cmake --build --preset host --parallel --target stillclock man_page >/dev/null

run:
	@$(MAKE) --no-print-directory all >&2
	@exec build/host/stillclock

install: all
	DESTDIR="$(DESTDIR)" cmake --install build/host --prefix "$(PREFIX)" --strip

uninstall:
	rm -f $(addprefix "$(DESTDIR)$(PREFIX)"/,$(INSTALLED))
	rmdir "$(DESTDIR)$(PREFIX)/share/doc/stillclock" 2>/dev/null || true

deps:
	@tools/need-packages $(TEST_PACKAGES)

# A preset that fails to build fails its tests: the others still build and run theirs.
check: deps
	-@$(MAKE) --no-print-directory sysroots
	-+$(MAKE) --no-print-directory -k -j$(JOBS) --output-sync=recurse $(addprefix preset-,$(PRESETS))
	TEST_JOBS=$(JOBS) sh tests/check_all.sh $(PRESETS)

# Every architecture's sysroot (tools/fetch-sysroot), before the presets that link them
# build side by side: the first time, riscv64's C library takes minutes to build, and its
# progress shows as it comes here, where the presets' output waits until each is done.
sysroots:
	@tools/need-packages $(BUILD_PACKAGES) $(CROSS_PACKAGES) $(C_LIBRARY_BUILD_PACKAGES)
	@for arch in $(SYSROOTS); do tools/fetch-sysroot $$arch >/dev/null || exit 1; done

# Every architecture's static binary and man page, without the tests.
binaries: sysroots
	@tools/need-packages $(BUILD_PACKAGES) $(UNIT_TEST_PACKAGES) $(CROSS_PACKAGES)
	+$(MAKE) --no-print-directory -j$(JOBS) --output-sync=recurse $(addprefix preset-,$(ARCHITECTURES)) \
		TARGETS="stillclock man_page"

# One preset, configured and built. The presets build side by side and share make's job
# slots: a cross preset spends much of its build in one compiler (GoogleTest's), which
# leaves the other cores to the next preset. TARGETS: what to build (all of it when empty).
$(addprefix preset-,$(PRESETS)): preset-%:
	cmake --preset $* -DBUILD_TESTING=ON >/dev/null
	+cmake --build --preset $* $(if $(TARGETS),--target $(TARGETS))

release: binaries
	@tools/need-packages $(RELEASE_PACKAGES)
	SIGNING_KEY="$(SIGNING_KEY)" tools/release $(VERSION) dist $(ARCHITECTURES)

# Not part of check: it takes about six minutes and rewrites docs/benchmarks.*.
bench: binaries
	@tools/need-packages $(BENCH_PACKAGES)
	python3 bench/run_bench.py build docs $(ARCHITECTURES)

# Fresh Debian 13 and 12 roots, made with mmdebstrap (installed without its Recommends, which would
# upgrade the machine's login and passwd), as root; it says why where it cannot run.
fresh-machine-test: binaries
	@tools/need-packages --without-recommends mmdebstrap
	sh tests/fresh_machine_test.sh

c-library-status:
	@tools/need-packages dpkg-dev apt
	tools/c-library-status

c-library-pin:
	@test -n "$(GLIBC)" || { echo "make c-library-pin GLIBC=<Debian glibc version>" >&2; exit 2; }
	@tools/need-packages dpkg-dev apt
	tools/pin-c-library $(GLIBC)

clean:
	rm -rf build dist
