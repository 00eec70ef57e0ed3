# What every cross build shares. The architecture's own file sets stillclock_triplet (Debian's
# name of its cross toolchain), CMAKE_SYSTEM_PROCESSOR and, where the binary cannot run here
# as it is, CMAKE_CROSSCOMPILING_EMULATOR, and then includes this one.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${stillclock_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${stillclock_triplet}-g++)
# The target's binutils, forced into the cache: a tree that was configured before the cross
# toolchain was installed holds the host's, and the host's strip cannot read the target's
# binaries.
foreach(tool ar ranlib strip objcopy objdump)
    string(TOUPPER "${tool}" variable)
    set(CMAKE_${variable} /usr/bin/${stillclock_triplet}-${tool} CACHE FILEPATH "" FORCE)
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${stillclock_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C library: where the architecture's file names its Debian architecture in
# stillclock_sysroot_arch, the pinned one (sysroot.cmake).
if(DEFINED stillclock_sysroot_arch)
    include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
endif()
