# Runs in cpack after the components are staged: Debian ships manual pages
# compressed (gzip -9, no name or time stamp), whatever form they were installed in.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(page IN LISTS staged)
  if(NOT page MATCHES "/share/man/([^/]+/)?man[^/]+/[^/]+$" OR page MATCHES "\\.gz$" OR IS_SYMLINK "${page}")
    continue()
  endif()
  execute_process(COMMAND gzip -9n "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()
