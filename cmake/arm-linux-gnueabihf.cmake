# 32-bit Arm with hard float (Debian armhf, Raspberry Pi OS) with Debian's
# g++-arm-linux-gnueabihf; tests run under qemu-arm.
set(stillclock_architecture armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
