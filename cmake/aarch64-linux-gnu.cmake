# Cross build for 64-bit ARM (Raspberry Pi OS, Debian arm64) with Debian's
# crossbuild-essential-arm64 and the arm64 multiarch libraries (libssl-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Debian's multiarch layout: the target's libraries are in /usr/lib/aarch64-linux-gnu, found
# through CMAKE_LIBRARY_ARCHITECTURE; the host's are in another directory and never picked.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config (FindOpenSSL asks it first) reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs built here run under user-mode emulation (test discovery, ctest), when present.
find_program(NIMBEL_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(NIMBEL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NIMBEL_QEMU_AARCH64})
endif()
