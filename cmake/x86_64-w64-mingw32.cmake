# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-threads g++, for
# std::thread) and the static libraries of scripts/build-mingw-libs; tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The libraries' build, unless one is named: the build tree's own. Handed to the compiler
# checks' projects too, which read this file again: the environment below is the process's.
if(NOT POSTWICK_MINGW_LIBS)
  set(POSTWICK_MINGW_LIBS ${CMAKE_BINARY_DIR}/mingw-libs CACHE PATH "")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POSTWICK_MINGW_LIBS)
set(OPENSSL_ROOT_DIR ${POSTWICK_MINGW_LIBS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
# pkg-config's answers (libsodium, cpp-httplib) from those builds alone.
set(ENV{PKG_CONFIG_LIBDIR} ${POSTWICK_MINGW_LIBS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)
# Header-only nlohmann-json, Debian's own, without the rest of the host's /usr/include.
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${POSTWICK_MINGW_LIBS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the program but the system's: the C++ runtime and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
