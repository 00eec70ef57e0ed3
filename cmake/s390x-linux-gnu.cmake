# IBM Z, big-endian, with Debian's g++-s390x-linux-gnu; tests run under qemu-s390x.
set(stillclock_triplet s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
set(stillclock_sysroot_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
