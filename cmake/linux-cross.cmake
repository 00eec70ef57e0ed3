# What every cross build shares. The architecture's own file names its Debian architecture in
# stillclock_architecture and includes this one, which takes the rest from the architectures
# table: the triplet of Debian's cross toolchain, the processor and, where the binary cannot
# run here as it is, the emulator.
set(CMAKE_SYSTEM_NAME Linux)
include(${CMAKE_CURRENT_LIST_DIR}/architectures.cmake)
stillclock_architecture(stillclock_triplet triplet debian ${stillclock_architecture})
stillclock_architecture(CMAKE_SYSTEM_PROCESSOR processor debian ${stillclock_architecture})
stillclock_architecture(stillclock_emulator emulator debian ${stillclock_architecture})
if(stillclock_emulator)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${stillclock_emulator})
endif()
set(stillclock_sysroot_arch ${stillclock_architecture})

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

# The C library: the pinned one (sysroot.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
