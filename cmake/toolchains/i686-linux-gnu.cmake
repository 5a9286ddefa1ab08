# 32-bit x86, little-endian: g++-i686-linux-gnu, run by qemu-i386-static.
set(CROSS_TRIPLE i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CROSS_QEMU qemu-i386-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
