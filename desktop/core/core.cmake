# zemo_desktop_core: preferences, the language table and small rules, the
# dictionary look-ups and the AI context explanation.
add_library(zemo_desktop_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/preferences.cc
  ${CMAKE_CURRENT_LIST_DIR}/languages.cc
  ${CMAKE_CURRENT_LIST_DIR}/logic.cc
  ${CMAKE_CURRENT_LIST_DIR}/lookup.cc
  ${CMAKE_CURRENT_LIST_DIR}/context.cc
  ${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cc
  ${CMAKE_CURRENT_LIST_DIR}/ocr_text.cc)
target_link_libraries(zemo_desktop_core
  PUBLIC zemo_common zemo_engine_store nlohmann_json::nlohmann_json
  PRIVATE CURL::libcurl PkgConfig::ICU)
