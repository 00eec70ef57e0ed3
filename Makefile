# The front door: everything real happens in CMakePresets.json.

BUILD_PACKAGES := cmake make g++ googletest
TEST_PACKAGES := $(BUILD_PACKAGES) g++-aarch64-linux-gnu qemu-user python3 strace file binutils man-db \
	i3-wm xvfb x11-utils imagemagick xdotool fonts-dejavu-core sway grim
PRESETS := native aarch64 sanitize

.PHONY: run check clean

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

clean:
	rm -rf build
