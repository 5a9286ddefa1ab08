# 64-bit IBM Z, big-endian: g++-s390x-linux-gnu, run by qemu-s390x-static.
set(CROSS_TRIPLE s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CROSS_QEMU qemu-s390x-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
