# Cross build for 64-bit ARM boards with Debian's cross compilers
# (crossbuild-essential-arm64) and the multiarch :arm64 libraries; programs
# built here run under qemu-user (qemu-user-static), with binfmt_misc so that
# a program the tests start runs under it too (scripts/cross-test sets that up).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# No -L: the multiarch loader and libc in / are the ones the program was linked
# against; pointing qemu at the cross sysroot mixes two libcs and threads hang.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static)
# The :arm64 libraries' pkg-config files, and none of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
