# The C library of a static build, for the Debian architecture in stillclock_sysroot_arch:
# the glibc that c-library.pin names, Debian's own libc6-dev for that architecture (fetched,
# or built from the pinned source where Debian 12 has no archive for it), unpacked into a
# sysroot of the build's own by tools/fetch-sysroot (or the one that STILLCLOCK_SYSROOT
# names, in the cache or the environment, as packaging/debian/rules passes it), so that every
# binary holds the same patched C library whatever the building machine has installed.
# Debian's g++ looks in its own headers and libc.a (a cross g++ in its -cross ones) before
# any --sysroot, so its search is replaced: -nostdinc, then the compiler's own C++ and GCC
# directories, then the sysroot's headers; the link's start files and libraries come from
# the sysroot first. libstdc++ and libgcc stay the toolchain's.
if(NOT STILLCLOCK_SYSROOT AND DEFINED ENV{STILLCLOCK_SYSROOT})
    set(STILLCLOCK_SYSROOT $ENV{STILLCLOCK_SYSROOT})
endif()
# A sysroot fetched for an earlier pin is fetched again for the pin as it is now.
file(SHA256 ${CMAKE_CURRENT_LIST_DIR}/../c-library.pin stillclock_pin_sha256)
if(STILLCLOCK_FETCHED_FOR_PIN AND NOT STILLCLOCK_FETCHED_FOR_PIN STREQUAL stillclock_pin_sha256)
    unset(STILLCLOCK_SYSROOT CACHE)
    unset(STILLCLOCK_SYSROOT)
endif()
# Where the pin has the C library built here (riscv64), the build comes first, its standard
# error passed through as it comes: it takes minutes, and says how far it is.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../c-library.pin stillclock_built REGEX "^build ${stillclock_sysroot_arch} ")
if(NOT STILLCLOCK_SYSROOT AND NOT STILLCLOCK_SYSROOT_FAILURE AND stillclock_built)
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../tools/build-c-library ${stillclock_sysroot_arch}
        OUTPUT_QUIET RESULT_VARIABLE build_result)
    if(NOT build_result EQUAL 0)
        set(STILLCLOCK_SYSROOT_FAILURE
            "build-c-library could not build the ${stillclock_sysroot_arch} C library; it says why above")
    endif()
endif()
if(NOT STILLCLOCK_SYSROOT AND NOT STILLCLOCK_SYSROOT_FAILURE)
    execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../tools/fetch-sysroot ${stillclock_sysroot_arch}
        OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_VARIABLE fetch_errors RESULT_VARIABLE fetch_result)
    if(fetch_result EQUAL 0)
        set(STILLCLOCK_SYSROOT ${fetched} CACHE PATH "The sysroot that the C library comes from")
        set(STILLCLOCK_FETCHED_FOR_PIN ${stillclock_pin_sha256} CACHE INTERNAL "The pin the sysroot was fetched for")
    else()
        # Reported once the project is read (CMakeLists.txt): a failure here, inside
        # project(), would be followed by CMake's own about the compiler, which points
        # elsewhere.
        string(REGEX MATCHALL "fetch-sysroot: [^\n]*" STILLCLOCK_SYSROOT_FAILURE "${fetch_errors}")
        string(REPLACE ";" "\n" STILLCLOCK_SYSROOT_FAILURE "${STILLCLOCK_SYSROOT_FAILURE}")
        if(NOT STILLCLOCK_SYSROOT_FAILURE)
            set(STILLCLOCK_SYSROOT_FAILURE "fetch-sysroot failed: ${fetch_errors}")
        endif()
    endif()
endif()
# The compiler's own checks run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES STILLCLOCK_SYSROOT STILLCLOCK_SYSROOT_FAILURE)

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
