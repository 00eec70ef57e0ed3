# 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; tests run under qemu-riscv64. Debian 12
# has no riscv64 archive: the pinned C library is built here from its Debian source package
# (tools/c_library_build.py).
set(stillclock_architecture riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
