# A static binary for this machine, with its own compiler, that links the pinned C library
# (sysroot.cmake) rather than the one the machine has installed: the same commit then gives
# the same binary on every machine that builds it, whatever its libc6-dev.
execute_process(COMMAND dpkg --print-architecture
    OUTPUT_VARIABLE stillclock_sysroot_arch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE dpkg_result)
if(NOT dpkg_result EQUAL 0)
    set(STILLCLOCK_SYSROOT_FAILURE "The native preset takes the pinned C library from Debian's archive, which needs dpkg; elsewhere configure without a preset")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)
