# The Windows program's libraries, cross-built from Debian's source packages
# by scripts/build-windows into ZEMO_WINDOWS_PREFIX. Each is offered under the
# target name the Linux build gets from its packages, so that the component
# CMake files are the same for both systems.
#   same library as on Linux: libzip, zlib, bzip2, SentencePiece, ICU, Qt
#   Windows' own service:     curl over Schannel (Windows' TLS and
#                             certificate store), SHA-256 from CNG,
#                             Traditional-to-Simplified from LCMapStringEx
if(NOT ZEMO_WINDOWS_PREFIX)
  message(FATAL_ERROR "ZEMO_WINDOWS_PREFIX is not set: build the Windows program with scripts/build-windows")
endif()
set(_p ${ZEMO_WINDOWS_PREFIX})

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/cross_helpers.cmake)
zemo_host_header(nlohmann_json::nlohmann_json nlohmann/json.hpp)
# cpp-httplib as its upstream single header, from its Debian source package.
add_library(PkgConfig::CPP_HTTPLIB INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::CPP_HTTPLIB INTERFACE ${_p}/include)
target_link_libraries(PkgConfig::CPP_HTTPLIB INTERFACE ws2_32 crypt32)

# The tests' local HTTPS server: cpp-httplib over OpenSSL, cross-built for
# the tests alone into a prefix of its own (scripts/build-windows). The
# product never links it; its downloads go through Schannel.
add_library(zemo_test_tls INTERFACE)
if(EXISTS ${_p}/openssl/lib/libssl.a)
  target_include_directories(zemo_test_tls INTERFACE ${_p}/openssl/include)
  target_compile_definitions(zemo_test_tls INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  target_link_libraries(zemo_test_tls INTERFACE ${_p}/openssl/lib/libssl.a ${_p}/openssl/lib/libcrypto.a
    ws2_32 crypt32 user32 advapi32 bcrypt)
  set(ZEMO_TEST_OPENSSL ${_p}/openssl/bin/openssl.exe)
else()
  message(WARNING "No OpenSSL for the tests' HTTPS server: run scripts/build-windows --dep openssl")
endif()

# zlib before curl, whose package would otherwise look for it itself.
set(ZLIB_ROOT ${_p})
find_package(ZLIB REQUIRED)

# curl, static, over Schannel.
find_package(CURL CONFIG REQUIRED PATHS ${_p} NO_DEFAULT_PATH)

add_library(BZip2::BZip2 STATIC IMPORTED GLOBAL)
set_target_properties(BZip2::BZip2 PROPERTIES IMPORTED_LOCATION ${_p}/lib/libbz2.a
  INTERFACE_INCLUDE_DIRECTORIES ${_p}/include)

add_library(PkgConfig::LIBZIP STATIC IMPORTED GLOBAL)
set_target_properties(PkgConfig::LIBZIP PROPERTIES IMPORTED_LOCATION ${_p}/lib/libzip.a
  INTERFACE_INCLUDE_DIRECTORIES ${_p}/include INTERFACE_LINK_LIBRARIES "BZip2::BZip2;ZLIB::ZLIB;advapi32")

add_library(PkgConfig::SENTENCEPIECE INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::SENTENCEPIECE INTERFACE ${_p}/include)
# Debian builds it as a shared library only: libsentencepiece.dll.
target_link_libraries(PkgConfig::SENTENCEPIECE INTERFACE ${_p}/lib/libsentencepiece.dll.a)

# ICU, static: the character properties and case mapping the program uses
# are compiled into the library, so no data archive is needed.
add_library(PkgConfig::ICU INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::ICU INTERFACE ${_p}/include)
target_compile_definitions(PkgConfig::ICU INTERFACE U_STATIC_IMPLEMENTATION)
target_link_libraries(PkgConfig::ICU INTERFACE ${_p}/lib/libsicuin.a ${_p}/lib/libsicuuc.a ${_p}/lib/libsicudt.a)

# oneDNN's sources are not on the package mirror: the runtime's own kernels
# serve every product (nmt/kernels).
set(ZEMO_HAVE_ONEDNN OFF)

zemo_googletest(ON)
foreach(_t gtest gmock gtest_main gmock_main)
  if(NOT TARGET GTest::${_t})
    add_library(GTest::${_t} ALIAS ${_t})
  endif()
endforeach()

# Qt from the cross build, its host tools from the build machine's Qt of the
# same version.
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
find_package(Qt6 REQUIRED COMPONENTS Widgets Test PATHS ${_p}/qt6 NO_DEFAULT_PATH)

# The tests of the Windows program (tests/<dir>), run under Wine by
# scripts/test-windows: the platform units' own and the engine's. The
# desktop's X11, window and package-manager tests need a Linux desktop.
set(ZEMO_WINDOWS_TEST_DIRS windows support common nmt kernels bpe langid engine pipeline download service)

# The recogniser's OpenMP runtime is the compiler's own (libgomp-1.dll).
set(ZEMO_GOMP /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgomp.dll.a CACHE FILEPATH "GNU OpenMP runtime")
