# 32-bit ARM (arm-linux-gnueabihf) on a Debian host: the cross compiler from
# g++-arm-linux-gnueabihf, Qt and GoogleTest from Debian's armhf multiarch
# packages, and qemu-arm to run what the build produces.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(LN_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${LN_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LN_ARMHF_TRIPLET}-g++)

# Multiarch: armhf packages install into /usr/lib/arm-linux-gnueabihf and
# /usr/include/arm-linux-gnueabihf, so the root stays "/" and the library
# architecture picks the armhf directories; the cross toolchain's own
# runtime lives under /usr/arm-linux-gnueabihf.
set(CMAKE_LIBRARY_ARCHITECTURE ${LN_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${LN_ARMHF_TRIPLET} /)
set(CMAKE_PREFIX_PATH /usr/lib/${LN_ARMHF_TRIPLET}/cmake)
# Programs (moc, qemu) are the build machine's; everything linked is armhf.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Keep pkg-config on the armhf .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LN_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# ctest and gtest_discover_tests run the armhf binaries through the emulator.
# "-L /" keeps the emulated dynamic loader the multiarch libc6:armhf one
# (/lib/ld-linux-armhf.so.3): Qt's armhf packages bring that libc, and the
# cross toolchain's older loader under /usr/arm-linux-gnueabihf would be
# paired with it at run time and crash in pthread_create.
# A build without tests (a release for the target) needs no emulator.
find_program(LN_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(LN_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LN_QEMU_ARM} -L /)
elseif(NOT DEFINED LN_BUILD_TESTS OR LN_BUILD_TESTS)
  message(FATAL_ERROR "qemu-arm not found: the armhf tests run under it. Install qemu-user "
                      "(scripts/cross-arm.sh does), or configure with -DLN_BUILD_TESTS=OFF.")
endif()
