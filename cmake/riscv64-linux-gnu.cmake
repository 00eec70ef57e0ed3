# 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; tests run under qemu-riscv64.
set(stillclock_triplet riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
