# Cross-build for 64-bit Windows with Debian's mingw-w64 (the posix-threads g++, for
# std::thread) and the static OpenSSL of scripts/build-openssl-mingw; tests run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The OpenSSL build, unless one is named: the build tree's own.
if(NOT POSTWICK_MINGW_OPENSSL)
  set(POSTWICK_MINGW_OPENSSL ${CMAKE_BINARY_DIR}/openssl)
endif()
set(OPENSSL_ROOT_DIR ${POSTWICK_MINGW_OPENSSL})
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${POSTWICK_MINGW_OPENSSL})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the program but the system's: the C++ runtime and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
