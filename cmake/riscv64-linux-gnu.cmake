# 64-bit RISC-V with Debian's g++-riscv64-linux-gnu; tests run under qemu-riscv64.
set(stillclock_triplet riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-riscv64)
# No stillclock_sysroot_arch: it keeps the cross toolchain's C library, and its notices say why.
set(stillclock_libc_note "Debian 12 has no riscv64 archive, so there is no libc6-dev:riscv64 at this machine's version to link against, as the other architectures' binaries do; and Debian 13's riscv64 libc.a needs binutils 2.41 or later (it uses R_RISCV_SET_ULEB128), on which Debian 12's linker fails.")
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
