# 64-bit Arm with Debian's g++-aarch64-linux-gnu; tests run under qemu-aarch64.
set(stillclock_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
