# What `cmake --install` puts where.
#   Linux (GNUInstallDirs, prefix /usr for the package): the programs in bin/,
#   their data in share/zemo/, the desktop's menu entry, icons, AppStream
#   metadata, manual pages and the copyright file in their usual places.
#   Windows: one folder, the programs at its root and their data in
#   subfolders beside them (brand/ ...), as the program looks for it.
# The components' tools are the "tools" component, installed only when asked
# for (cmake --install ... --component tools).
include(GNUInstallDirs)

if(WIN32)
  set(ZEMO_INSTALL_BINDIR .)
  set(ZEMO_INSTALL_DATADIR .)
else()
  set(ZEMO_INSTALL_BINDIR ${CMAKE_INSTALL_BINDIR})
  set(ZEMO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/zemo)
endif()

install(TARGETS zemo zemo-offline RUNTIME DESTINATION ${ZEMO_INSTALL_BINDIR} COMPONENT program)
install(FILES brand/zemo-teacher-256.png DESTINATION ${ZEMO_INSTALL_DATADIR}/brand COMPONENT program)

if(WIN32)
  # Windows has no symbolic links to speak of: the second name is a copy.
  install(TARGETS zemo-engine RUNTIME DESTINATION ${ZEMO_INSTALL_BINDIR} COMPONENT program)
  install(FILES brand/zemo.ico DESTINATION ${ZEMO_INSTALL_DATADIR}/brand COMPONENT program)
else()
  set(_pkg ${CMAKE_SOURCE_DIR}/packaging/linux)
  set(_gen ${CMAKE_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${_gen})
  # zemo-engine is a second name for zemo-offline.
  file(CREATE_LINK zemo-offline ${_gen}/zemo-engine SYMBOLIC)
  install(FILES ${_gen}/zemo-engine DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)

  install(FILES ${_pkg}/zemo.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT program)
  # The self-check's pictures (packaging/linux/screenshots/) are published
  # here; AppStream names screenshots by web address only.
  set(ZEMO_SCREENSHOT_BASE_URL "https://zemo.invalid/screenshots" CACHE STRING "Where the screenshots are published")
  set(ZEMO_RELEASE_DATE "2025-12-21" CACHE STRING "Release date in the AppStream metadata")
  configure_file(${_pkg}/zemo.metainfo.xml.in ${_gen}/zemo.metainfo.xml @ONLY)
  install(FILES ${_gen}/zemo.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT program)
  foreach(_size 16 24 32 48 64 128 256)
    install(FILES brand/icons/${_size}x${_size}/apps/zemo.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps COMPONENT program)
  endforeach()

  # Manual pages, compressed as the system keeps them (gzip -n: no time stamp,
  # so the same sources give the same bytes).
  find_program(ZEMO_GZIP gzip REQUIRED)
  set(_man_out)
  foreach(_page zemo.1 zemo-offline.1)
    add_custom_command(OUTPUT ${_gen}/${_page}.gz
      COMMAND ${ZEMO_GZIP} -9nc ${_pkg}/${_page} > ${_gen}/${_page}.gz
      DEPENDS ${_pkg}/${_page} VERBATIM)
    list(APPEND _man_out ${_gen}/${_page}.gz)
  endforeach()
  add_custom_target(zemo_manpages ALL DEPENDS ${_man_out})
  file(CREATE_LINK zemo-offline.1.gz ${_gen}/zemo-engine.1.gz SYMBOLIC)
  install(FILES ${_man_out} ${_gen}/zemo-engine.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
  install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT program)
endif()

# The components' own tools (the README lists them).
foreach(_tool zemo-netcheck zemo-langid zemo-bpe zemo-pinyin zemo-nmt)
  if(TARGET ${_tool})
    install(TARGETS ${_tool} RUNTIME DESTINATION ${ZEMO_INSTALL_BINDIR} COMPONENT tools EXCLUDE_FROM_ALL)
  endif()
endforeach()
