# The Windows cross build (scripts/test-windows): the platform units of
# common/platform and desktop/platform, the portable code directly on top of
# them, and their tests in tests/windows, run under Wine. The engine's other
# libraries and the Qt client are not part of it.
# The platform tests need none of the compiler's DLLs.
add_link_options(-static)
find_package(Threads REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/cross_helpers.cmake)
zemo_host_header(nlohmann_json::nlohmann_json nlohmann/json.hpp)
zemo_googletest(OFF)

include_directories(${CMAKE_SOURCE_DIR})
enable_testing()

add_subdirectory(common)
add_subdirectory(offline)
add_subdirectory(desktop/core)
add_subdirectory(desktop/platform)
add_subdirectory(tests/windows)
