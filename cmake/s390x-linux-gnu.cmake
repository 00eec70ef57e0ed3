# IBM Z, big-endian, with Debian's g++-s390x-linux-gnu; tests run under qemu-s390x.
set(stillclock_architecture s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
