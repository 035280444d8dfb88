# Cross-build for 64-bit ARM with Debian's multiarch toolchain (crossbuild-essential-arm64
# and the :arm64 -dev packages); tests run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(POSTWICK_DEB_ARCHITECTURE arm64)

# Headers and libraries of the target from its multiarch folders; programs of the build
# machine (pkg-config, code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# qemu-aarch64-static runs the test programs (test discovery and ctest) with the
# machine's own :arm64 libraries (libc6:arm64, libstdc++6:arm64); the older C library
# of the cross toolchain hangs in pthread_create under qemu-user on newer kernels.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
