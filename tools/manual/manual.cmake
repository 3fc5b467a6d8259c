# ln_manual(TARGET PAGE): generates TARGET's --help header (TARGET_help.h, in
# the target's build folder) and its manual page from PAGE, and installs the
# page with the tools.
set(LN_MANUAL_RENDER ${CMAKE_CURRENT_LIST_DIR}/render.cmake)

function(ln_manual target page)
  set(help ${CMAKE_CURRENT_BINARY_DIR}/${target}_help.h)
  set(man ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
  add_custom_command(
    OUTPUT ${help} ${man}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DHELP=${help} -DMAN=${man} -DVERSION=${PROJECT_VERSION}
            -P ${LN_MANUAL_RENDER}
    DEPENDS ${page} ${LN_MANUAL_RENDER}
    COMMENT "Help text and manual page of ${target}")
  target_sources(${target} PRIVATE ${help})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
