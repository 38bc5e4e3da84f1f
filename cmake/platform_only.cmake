# The Windows cross build (scripts/test-windows): the platform units of
# common/platform and desktop/platform, the portable code directly on top of
# them, and their tests in tests/windows, run under Wine. The engine's other
# libraries and the Qt client are not part of it.
# The platform tests need none of the compiler's DLLs.
add_link_options(-static)
find_package(Threads REQUIRED)

# nlohmann-json is header-only: the build machine's copy serves, seen
# through a directory of its own so that no other host header comes along.
find_path(ZEMO_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZEMO_NLOHMANN_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found (install nlohmann-json3-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/host-include)
file(CREATE_LINK ${ZEMO_NLOHMANN_INCLUDE}/nlohmann ${CMAKE_BINARY_DIR}/host-include/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/host-include)

# GoogleTest from Debian's source package, built with the cross compiler.
set(ZEMO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${ZEMO_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${ZEMO_GOOGLETEST_SOURCE} (install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${ZEMO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

include_directories(${CMAKE_SOURCE_DIR})
enable_testing()

add_subdirectory(common)
add_subdirectory(offline)
add_subdirectory(desktop/core)
add_subdirectory(desktop/platform)
add_subdirectory(tests/windows)
