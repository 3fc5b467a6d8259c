# ln_manual(TARGET PAGE [TOOL]): generates TOOL's --help header (TOOL_help.h,
# in the build folder, for TARGET) and its manual page (TOOL.1) from PAGE, and
# installs the page with the tools. TOOL is TARGET unless the help text is
# built into a library of the tool.
set(LN_MANUAL_RENDER ${CMAKE_CURRENT_LIST_DIR}/render.cmake)

function(ln_manual target page)
  set(tool ${target})
  if(ARGC GREATER 2)
    set(tool ${ARGV2})
  endif()
  set(help ${CMAKE_CURRENT_BINARY_DIR}/${tool}_help.h)
  set(man ${CMAKE_CURRENT_BINARY_DIR}/${tool}.1)
  add_custom_command(
    OUTPUT ${help} ${man}
    COMMAND ${CMAKE_COMMAND} -DPAGE=${page} -DHELP=${help} -DMAN=${man} -DVERSION=${PROJECT_VERSION}
            -P ${LN_MANUAL_RENDER}
    DEPENDS ${page} ${LN_MANUAL_RENDER}
    COMMENT "Help text and manual page of ${tool}")
  target_sources(${target} PRIVATE ${help})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
  install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endfunction()
