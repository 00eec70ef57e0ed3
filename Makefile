# The front door: everything real happens in CMakePresets.json.

BUILD_PACKAGES := cmake make g++ googletest
TEST_PACKAGES := $(BUILD_PACKAGES) g++-aarch64-linux-gnu qemu-user python3 strace file binutils man-db \
	i3-wm xvfb imagemagick xdotool fonts-dejavu-core sway grim
BENCH_PACKAGES := $(BUILD_PACKAGES) g++-aarch64-linux-gnu python3 strace valgrind file binutils \
	i3status i3blocks gnuplot-nox fonts-dejavu-core
PRESETS := native aarch64 sanitize

.PHONY: run check bench clean

run:
	@tools/need-packages $(BUILD_PACKAGES)
	cmake --preset native >/dev/null
	cmake --build --preset native --parallel
	exec build/native/stillclock

check:
	@tools/need-packages $(TEST_PACKAGES)
	set -e; for preset in $(PRESETS); do \
		cmake --preset $$preset >/dev/null; \
		cmake --build --preset $$preset --parallel; \
	done
	set -e; for preset in $(PRESETS); do ctest --preset $$preset; done

# Not part of check: it takes about six minutes and rewrites docs/benchmarks.*.
bench:
	@tools/need-packages $(BENCH_PACKAGES)
	set -e; for preset in native aarch64; do \
		cmake --preset $$preset >/dev/null; \
		cmake --build --preset $$preset --parallel; \
	done
	python3 bench/run_bench.py build/native/stillclock build/aarch64/stillclock docs

clean:
	rm -rf build
