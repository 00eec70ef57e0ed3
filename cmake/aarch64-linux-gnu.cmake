# 64-bit Arm with Debian's g++-aarch64-linux-gnu; tests run under qemu-aarch64.
set(stillclock_triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
set(stillclock_sysroot_arch arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
