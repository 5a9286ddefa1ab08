# A cross build with one of Debian's cross compilers, for the Debian
# architecture named by IFPULSE_CROSS_ARCH, one of the lines of
# debian-targets beside this file:
#
#   cmake -S . -B build-cross/armel --toolchain cmake/toolchains/debian-cross.cmake \
#     -DIFPULSE_CROSS_ARCH=armel
#
# Programs are linked statically, so that the user-mode emulator runs them
# without the target's shared libraries, and every test runs through that
# emulator (CMAKE_CROSSCOMPILING_EMULATOR): no binfmt_misc registration is
# needed. A missing compiler or emulator stops the configuration, naming
# the package that brings it.

# CMake reads this file again for each of its checks, in a project of its
# own that sees only the variables named here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES IFPULSE_CROSS_ARCH)

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/debian-targets ifpulse_cross_lines
     REGEX "^[a-z]")
set(ifpulse_cross_known "")
foreach(line IN LISTS ifpulse_cross_lines)
  string(REGEX MATCHALL "[^ ]+" fields "${line}")
  list(GET fields 0 arch)
  list(APPEND ifpulse_cross_known ${arch})
  if(arch STREQUAL "${IFPULSE_CROSS_ARCH}")
    list(GET fields 1 ifpulse_cross_triple)
    list(GET fields 2 CMAKE_SYSTEM_PROCESSOR)
    list(GET fields 3 ifpulse_cross_qemu)
  endif()
endforeach()
if(NOT ifpulse_cross_triple)
  list(JOIN ifpulse_cross_known ", " ifpulse_cross_known)
  message(FATAL_ERROR "IFPULSE_CROSS_ARCH is '${IFPULSE_CROSS_ARCH}'; "
                      "set it to one of: ${ifpulse_cross_known}")
endif()

find_program(ifpulse_cross_cxx ${ifpulse_cross_triple}-g++ NO_CACHE)
if(NOT ifpulse_cross_cxx)
  message(FATAL_ERROR "${IFPULSE_CROSS_ARCH} needs ${ifpulse_cross_triple}-g++: "
                      "install g++-${ifpulse_cross_triple} (.ci/install-deps)")
endif()
find_program(ifpulse_cross_emulator ${ifpulse_cross_qemu} NO_CACHE)
if(NOT ifpulse_cross_emulator)
  message(FATAL_ERROR "${IFPULSE_CROSS_ARCH} needs ${ifpulse_cross_qemu}: "
                      "install qemu-user-static (.ci/install-deps)")
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ifpulse_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${ifpulse_cross_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ifpulse_cross_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ifpulse_cross_emulator})
