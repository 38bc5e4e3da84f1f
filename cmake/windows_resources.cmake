# zemo_windows_resources(TARGET DESCRIPTION): the brand icon and version
# information compiled into a Windows executable; nothing elsewhere.
function(zemo_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(ZEMO_RC_NAME ${target})
  set(ZEMO_RC_DESCRIPTION ${description})
  set(ZEMO_RC_ICON ${CMAKE_SOURCE_DIR}/brand/zemo.ico)
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/resource.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
endfunction()
