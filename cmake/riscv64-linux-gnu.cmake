# 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; tests run under qemu-riscv64.
set(stillclock_triplet riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64)
# No stillclock_sysroot_arch: it keeps the cross toolchain's C library, and its notices say why.
# Its reason is the pin's exception line for riscv64.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../c-library.pin stillclock_libc_note REGEX "^exception riscv64 ")
string(REGEX REPLACE "^exception riscv64 " "" stillclock_libc_note "${stillclock_libc_note}")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
