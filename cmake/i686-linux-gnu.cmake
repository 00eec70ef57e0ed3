# 32-bit x86 with Debian's g++-i686-linux-gnu; the x86-64 kernel runs it as it is.
set(stillclock_architecture i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
