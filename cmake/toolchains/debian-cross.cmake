# What every cross build with one of Debian's cross compilers shares; the
# file of one target sets CROSS_TRIPLE, CMAKE_SYSTEM_PROCESSOR and
# CROSS_QEMU before it includes this one.
#
# Programs are linked statically, so that the user-mode emulator runs them
# without the target's shared libraries, and every test runs through that
# emulator (CMAKE_CROSSCOMPILING_EMULATOR): no binfmt_misc registration is
# needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${CROSS_QEMU})
