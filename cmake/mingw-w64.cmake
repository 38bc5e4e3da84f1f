# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers, which have std::thread). Used by the platform-unit tests
# (scripts/test-windows) and by the whole Windows program
# (scripts/build-windows), whose cross-built libraries live in
# ZEMO_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT ZEMO_WINDOWS_PREFIX AND DEFINED ENV{ZEMO_WINDOWS_PREFIX})
  set(ZEMO_WINDOWS_PREFIX "$ENV{ZEMO_WINDOWS_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZEMO_WINDOWS_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${ZEMO_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config sees only the cross-built libraries, never the build machine's.
if(ZEMO_WINDOWS_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${ZEMO_WINDOWS_PREFIX}/lib/pkgconfig:${ZEMO_WINDOWS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
find_program(ZEMO_WINE64 NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(ZEMO_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEMO_WINE64})
endif()
