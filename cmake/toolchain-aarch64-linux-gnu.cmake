# CMake toolchain file of the arm64 build on an amd64 Debian machine: Debian's cross compilers
# (crossbuild-essential-arm64) and the arm64 libraries installed beside the amd64 ones
# (multiarch), all set up by scripts/install-deps.sh --arm64. Used by scripts/test.sh --arm64
# and for the arm64 package:
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# The tests' binaries run through Debian's user-mode emulator (qemu-user-static): ctest and
# the test discovery start them through CMAKE_CROSSCOMPILING_EMULATOR, and the test helpers
# that start the daemon read it too (tests/support).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The emulator reads the arm64 loader and libraries from the machine's own root (multiarch
# puts them in /lib/ld-linux-aarch64.so.1 and /usr/lib/aarch64-linux-gnu).
find_program(SEGUP_QEMU_AARCH64 qemu-aarch64-static)
if(SEGUP_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${SEGUP_QEMU_AARCH64};-L;/")
endif()

# pkg-config answers for arm64 only: the arm64 .pc files of the multiarch directory, the
# architecture-independent ones, and the two -dev packages that cannot be installed beside
# their amd64 twins, which install-deps.sh unpacks into a directory of their own.
set(SEGUP_ARM64_DEV_DIR /usr/local/lib/segment-uploader-cross/arm64
    CACHE PATH "Where scripts/install-deps.sh --arm64 unpacks the arm64 -dev packages")
set(ENV{PKG_CONFIG_LIBDIR}
    "${SEGUP_ARM64_DEV_DIR}/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Libraries and headers come from the target's directories, programs from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
