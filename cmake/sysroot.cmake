# The C library of a static build, for the Debian architecture in stillclock_sysroot_arch:
# the glibc that c-library.packages names and c-library.pin locks, in a sysroot that
# tools/sysroot.py makes (make sysroots makes every one before any preset is configured), or
# the one that STILLCLOCK_SYSROOT names, in the cache or the environment, as
# packaging/debian/rules passes it. So every binary holds the same patched C library whatever
# the building machine has installed.
# Debian's g++ looks in its own headers and libc.a (a cross g++ in its -cross ones) before
# any --sysroot, so its search is replaced: -nostdinc, then the compiler's own C++ and GCC
# directories, then the sysroot's headers; the link's start files and libraries come from
# the sysroot first. libstdc++ and libgcc stay the toolchain's.
if(NOT STILLCLOCK_SYSROOT AND DEFINED ENV{STILLCLOCK_SYSROOT})
    set(STILLCLOCK_SYSROOT $ENV{STILLCLOCK_SYSROOT})
endif()
# A sysroot that the tools made (not one given) is asked for again at each configure, in the
# one call that makes a missing one: the tools take a kept one at once, and one for an
# earlier lock is not taken. The compiler's checks inherit the answer (below).
if(NOT STILLCLOCK_SYSROOT_FAILURE AND (NOT STILLCLOCK_SYSROOT OR STILLCLOCK_SYSROOT STREQUAL STILLCLOCK_MADE_SYSROOT)
        AND NOT STILLCLOCK_SYSROOT_ASKED)
    # Its standard error passes through as it comes: only its own lines, and where a C
    # library must be built first, its progress through the minutes that takes.
    execute_process(COMMAND python3 -m tools sysroot ${stillclock_sysroot_arch}
        WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR}/..
        OUTPUT_VARIABLE made OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(result EQUAL 0)
        set(STILLCLOCK_SYSROOT ${made} CACHE PATH "The sysroot that the C library comes from" FORCE)
        set(STILLCLOCK_MADE_SYSROOT ${made} CACHE INTERNAL "The sysroot that tools/sysroot.py made")
    else()
        # Reported once the project is read (CMakeLists.txt): a failure here, inside
        # project(), would be followed by CMake's own about the compiler, which points
        # elsewhere.
        set(STILLCLOCK_SYSROOT_FAILURE
            "tools/sysroot.py could not make the ${stillclock_sysroot_arch} sysroot; it says why above")
    endif()
    set(STILLCLOCK_SYSROOT_ASKED ON)
endif()
# The compiler's own checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STILLCLOCK_SYSROOT STILLCLOCK_SYSROOT_FAILURE
    STILLCLOCK_SYSROOT_ASKED)

if(STILLCLOCK_SYSROOT)
    set(stillclock_compiler ${CMAKE_CXX_COMPILER})
    if(NOT stillclock_compiler)
        set(stillclock_compiler c++)
        if(DEFINED ENV{CXX})
            set(stillclock_compiler $ENV{CXX})
        endif()
    endif()
    execute_process(COMMAND ${stillclock_compiler} -print-multiarch
        OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${stillclock_compiler} -print-file-name=include
        OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${stillclock_compiler} -xc++ -E -v /dev/null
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
        if(directory MATCHES "/c\\+\\+/" OR directory STREQUAL gcc_include)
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
