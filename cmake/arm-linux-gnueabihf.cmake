# 32-bit Arm with hard float (Debian armhf, Raspberry Pi OS) with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm.
set(stillclock_triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm)
set(stillclock_sysroot_arch armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
