# Debian packages, one per install component:
#   runtime -> libkorlund-ln-series1     the shared library (SONAME link and full-version file)
#   dev     -> libkorlund-ln-series-dev  header, development link, pkg-config file, CMake package
#   tools   -> ln-tools                  ln-poll, ln-sim and whatever else installs as "tools"
# scripts/package.sh builds them for amd64 and armhf. A tree to package is
# configured with -DCMAKE_INSTALL_PREFIX=/usr and the multiarch library folder
# -DCMAKE_INSTALL_LIBDIR=lib/<triplet> (GNUInstallDirs picks that by itself
# for /usr, but only in native builds).

set(LN_PACKAGE_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/packaging)
set(LN_RUNTIME_PACKAGE libkorlund-ln-series1)
set(LN_DEV_PACKAGE libkorlund-ln-series-dev)
set(LN_TOOLS_PACKAGE ln-tools)
set(LN_PACKAGE_MAINTAINER "Korlund LN driver maintainers <ln-driver@korlund.example>")

# ------------------------------------------------- copyright and changelog
# Each package carries its own /usr/share/doc/<package>/{copyright,changelog.gz}.
# The changelog is compressed here, at configure time, with the flags Debian
# expects (-9, no name or time stamp: the same bytes on every build).
configure_file(${LN_PACKAGE_SOURCE_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
configure_file(${LN_PACKAGE_SOURCE_DIR}/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
execute_process(
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/packaging/changelog
  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  RESULT_VARIABLE ln_gzip_status)
if(NOT ln_gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on the package changelog")
endif()

foreach(component runtime dev tools)
  string(TOUPPER ${component} upper)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${LN_${upper}_PACKAGE}
    COMPONENT ${component})
endforeach()

# ------------------------------------------------- CPack
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korlund-ln-series)
set(CPACK_PACKAGE_VENDOR Korlund)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Only the three named components become packages: an install rule left
# without a component is a mistake to find, not a fourth package.
set(CPACK_COMPONENTS_ALL runtime dev)
if(LN_BUILD_TOOLS)
  list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${LN_PACKAGE_SOURCE_DIR}/compress_manual_pages.cmake)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/project_config.cmake)
configure_file(${LN_PACKAGE_SOURCE_DIR}/project_config.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${LN_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

# The package architecture is the target's, not the build machine's.
if(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(
    COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

include(CPackComponent)
cpack_add_component(runtime DISPLAY_NAME "LN series driver")
cpack_add_component(dev DISPLAY_NAME "LN series driver development files" DEPENDS runtime)
cpack_add_component(tools DISPLAY_NAME "LN series field tools" DEPENDS runtime)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${LN_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# A shlibs file, so that dpkg-shlibdeps gives a host package linked with
# -lKorlund_LN_Series a dependency on this package at this version or newer.
# CPack has the switch for all packages only; the runtime one alone holds a shared library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed through libc's ldconfig trigger. CPack also
# writes postinst and postrm scripts that call ldconfig, with no switch to
# leave them out; a postrm keeps a removed package in the "rc" state until it
# is purged, so they are taken out of the package once it is built.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${LN_PACKAGE_SOURCE_DIR}/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${LN_PACKAGE_SOURCE_DIR}/drop_ldconfig_scripts.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"driver for Korlund LN series PLCs over Modbus RTU
An HMI host loads libKorlund_LN_Series.so.1 to exchange data with Korlund
LN series controllers on a serial line it owns. The driver maps the
controller's areas to Modbus addresses, plans block reads, orders the
requests with retries, checks the replies and keeps a local mirror of the
controller's memory. It also checks the addresses typed in the host's
project editor.
.
This package holds the shared library, built with Qt 5.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${LN_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The header passes Qt types; the pkg-config file and the CMake package ask for Qt5Core.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "qtbase5-dev")
set(CPACK_DEBIAN_DEV_DESCRIPTION
"development files for the Korlund LN series driver
An HMI host loads libKorlund_LN_Series.so.1 to exchange data with Korlund
LN series controllers over Modbus RTU.
.
This package holds what a host is built against: the header
Korlund_LN_Series.h, the development link, the pkg-config file
Korlund_LN_Series and the CMake package (find_package(Korlund_LN_Series),
target Korlund::LN_Series).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${LN_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"field tools for Korlund LN series PLCs
Command-line tools for the engineer with a laptop and a serial adapter:
.
 ln-poll  polls and writes a controller through the LN series driver,
          with frame traces and JSON output;
 ln-sim   simulates a controller on a pseudo-terminal, for trying
          things out without hardware.
.
ln-poll loads libKorlund_LN_Series.so.1 at run time, as an HMI host does.")

# Last: CPack writes its configuration from the variables set above.
include(CPack)
