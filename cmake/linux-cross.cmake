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
# stillclock_sysroot_arch, Debian's own libc6-dev for it, at the very version of this machine's,
# unpacked into a sysroot of the build's own by tools/fetch-sysroot (or the one that
# STILLCLOCK_SYSROOT names, as packaging/debian/rules passes it), so that every binary holds
# the same patched C library. Debian's cross g++ looks in its own -cross headers and libc.a
# before any --sysroot, so its search is replaced: -nostdinc, then the compiler's own C++
# and GCC directories, then the sysroot's headers; the link's start files and libraries come
# from the sysroot first. libstdc++ and libgcc stay the cross toolchain's.
if(DEFINED stillclock_sysroot_arch)
    if(NOT STILLCLOCK_SYSROOT AND DEFINED ENV{STILLCLOCK_SYSROOT})
        set(STILLCLOCK_SYSROOT $ENV{STILLCLOCK_SYSROOT})
    endif()
    if(NOT STILLCLOCK_SYSROOT)
        execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../tools/fetch-sysroot ${stillclock_sysroot_arch}
            OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_VARIABLE fetch_errors RESULT_VARIABLE fetch_result)
        if(NOT fetch_result EQUAL 0)
            string(REGEX MATCH "fetch-sysroot: [^\n]*" fetch_failure "${fetch_errors}")
            message(FATAL_ERROR "${fetch_failure}\n(from Debian's archive, through apt; or name a sysroot in STILLCLOCK_SYSROOT)")
        endif()
        set(STILLCLOCK_SYSROOT ${fetched} CACHE PATH "The sysroot that the C library comes from")
    endif()
    # The compiler's own checks run in projects of their own, which read this file again.
    list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STILLCLOCK_SYSROOT)

    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
        OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
        OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
        OUTPUT_QUIET ERROR_VARIABLE search)
    # The compiler's list of system header directories, one a line, indented by a space.
    string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" search "${search}")
    string(REGEX REPLACE "\n $" "" search "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^ " "" search "${search}")
    string(REPLACE "\n " ";" search "${search}")
    # Options rather than the cached flags: a tree configured before its sysroot takes them
    # too, and CXXFLAGS and LDFLAGS stay the builder's. The sysroot's path goes out of the
    # debug information, which the packages build with: the same bytes from any folder.
    set(stillclock_sysroot_compile_options --sysroot=${STILLCLOCK_SYSROOT} -nostdinc
        -ffile-prefix-map=${STILLCLOCK_SYSROOT}=/sysroot)
    file(REAL_PATH "${gcc_include}" gcc_include)
    foreach(directory ${search})
        file(REAL_PATH "${directory}" directory)
        if(directory MATCHES "/include/c\\+\\+/" OR directory STREQUAL gcc_include)
            list(APPEND stillclock_sysroot_compile_options -isystem${directory})
        endif()
    endforeach()
    list(APPEND stillclock_sysroot_compile_options
        -isystem${STILLCLOCK_SYSROOT}/usr/include/${multiarch} -isystem${STILLCLOCK_SYSROOT}/usr/include)
    set(STILLCLOCK_SYSROOT_LINK_OPTIONS --sysroot=${STILLCLOCK_SYSROOT}
        -B${STILLCLOCK_SYSROOT}/usr/lib/${multiarch}/ -L${STILLCLOCK_SYSROOT}/usr/lib/${multiarch})
    add_compile_options(${stillclock_sysroot_compile_options})
    add_link_options(${STILLCLOCK_SYSROOT_LINK_OPTIONS})
endif()
