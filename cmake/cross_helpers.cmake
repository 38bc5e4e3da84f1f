# What both Windows cross builds (the platform units alone and the whole
# program) take from the build machine: header-only libraries, and
# GoogleTest built from Debian's sources with the cross compiler.

# zemo_host_header(TARGET HEADER): the build machine's copy of a header-only
# library, seen through a directory of its own so that no other host header
# comes along.
function(zemo_host_header target header)
  find_path(_dir ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT _dir)
    message(FATAL_ERROR "${header} not found on the build machine")
  endif()
  string(MAKE_C_IDENTIFIER ${target} _id)
  set(_inc ${CMAKE_BINARY_DIR}/host-include/${_id})
  file(MAKE_DIRECTORY ${_inc})
  string(REGEX MATCH "^[^/]+" _top ${header})
  if(NOT EXISTS ${_inc}/${_top})
    file(CREATE_LINK ${_dir}/${_top} ${_inc}/${_top} SYMBOLIC)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  target_include_directories(${target} SYSTEM INTERFACE ${_inc})
  unset(_dir CACHE)
endfunction()

# zemo_googletest(WITH_GMOCK): GoogleTest from Debian's source package.
function(zemo_googletest with_gmock)
  set(ZEMO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${ZEMO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ZEMO_GOOGLETEST_SOURCE} (install googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ${with_gmock} CACHE BOOL "" FORCE)
  add_subdirectory(${ZEMO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()
