# zemo_reading: the Chinese reading and our pinyin converter. The converter's
# data (pinyin/pinyin.dat, derived from MIT data, see pinyin/NOTICE) is turned
# into C++ arrays at build time, so nothing is read from disk at run time.
add_executable(zemo_pinyin_embed ${CMAKE_CURRENT_LIST_DIR}/pinyin/embed.cc)
target_link_libraries(zemo_pinyin_embed PRIVATE zemo_common)
set_target_properties(zemo_pinyin_embed PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# In the Windows cross build the generator runs under Wine at build time:
# linked statically, it needs no DLL beside it.
if(WIN32)
  target_link_options(zemo_pinyin_embed PRIVATE -static)
endif()

set(_zemo_pinyin_data_cc ${CMAKE_CURRENT_BINARY_DIR}/pinyin_data.cc)
add_custom_command(
  OUTPUT ${_zemo_pinyin_data_cc}
  COMMAND zemo_pinyin_embed ${CMAKE_CURRENT_LIST_DIR}/pinyin/pinyin.dat ${_zemo_pinyin_data_cc}
  DEPENDS zemo_pinyin_embed ${CMAKE_CURRENT_LIST_DIR}/pinyin/pinyin.dat
  COMMENT "Embedding the pinyin data"
  VERBATIM)
# The generated arrays are large and trivial: no optimisation or debug info needed.
set_source_files_properties(${_zemo_pinyin_data_cc} PROPERTIES COMPILE_OPTIONS "-O0;-g0")

add_library(zemo_reading STATIC
  ${CMAKE_CURRENT_LIST_DIR}/reading.cc
  ${CMAKE_CURRENT_LIST_DIR}/pinyin.cc
  ${_zemo_pinyin_data_cc})
target_link_libraries(zemo_reading PUBLIC zemo_common PRIVATE zemo_platform_simplified PkgConfig::ICU)
