# What a system installation adds to the program (man pages, bash completion),
# and with TESMORA_PACKAGE the files of the Debian package: the unit, the
# conffile /etc/tesmora/config.ini, the copyright and changelog, and CPack's
# DEB generator (make deb). The package is built with the /usr prefix.

# The man pages (the program in section 8, the ERP's .inp files in section
# 5), with the version filled in, compressed as Debian wants them.
set(man_pages)
foreach(page tesmora.8 tesmora-inp.5)
  string(REGEX MATCH "[0-9]$" section ${page})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/${page} ${CMAKE_BINARY_DIR}/packaging/${page} @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/${page}.gz
    COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/${page}
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/${page}
    COMMENT "Compressing the man page ${page}")
  list(APPEND man_pages ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(tesmora_man ALL DEPENDS ${man_pages})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tesmora.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tesmora)

# The program that prints the shipped config.ini: built in every tree, so the
# tests can show it prints the same bytes whenever it runs.
add_executable(tesmora-config-template ${CMAKE_SOURCE_DIR}/tools/config-template/main.cpp)
target_link_libraries(tesmora-config-template PRIVATE tesmora_config)

option(TESMORA_PACKAGE "Install the files of the Debian package (unit, /etc/tesmora/config.ini)" OFF)
set(TESMORA_VERSION_SUFFIX "" CACHE STRING "Appended to the package version, e.g. +test1")
if(NOT TESMORA_PACKAGE)
  return()
endif()

# The distribution's build flags, as dpkg-buildflags gives them with every
# hardening feature (stack protector, fortified functions, format checks,
# read-only relocations bound at start). Every target of this folder takes
# CMAKE_CXX_FLAGS as it stands at the end of the folder's list.
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE)
  endforeach()
  string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS " ${deb_LDFLAGS}")
endif()

# The shipped config.ini is the program's default file, folders under /var/lib/tesmora.
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/config.ini
  COMMAND tesmora-config-template /var/lib/tesmora > ${CMAKE_BINARY_DIR}/packaging/config.ini
  DEPENDS tesmora-config-template
  COMMENT "Writing the shipped config.ini")
add_custom_target(tesmora_config_ini ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/config.ini)

# Mode 0640; the group tesmora is given by postinst (dpkg-statoverride).
install(FILES ${CMAKE_BINARY_DIR}/packaging/config.ini DESTINATION /etc/tesmora
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tesmora.service DESTINATION lib/systemd/system)
# Two builds of the same source ship the same bytes: the dates in the
# copyright and the changelog are the source's, never the build's. They come
# from SOURCE_DATE_EPOCH when set, else from the last commit, else from the
# fixed date below (a source tree without its history). string(TIMESTAMP)
# reads SOURCE_DATE_EPOCH.
set(tesmora_fixed_source_date 1704067200)  # 2024-01-01 00:00:00 UTC
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE source_date OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_status)
  if(NOT git_status EQUAL 0 OR NOT source_date MATCHES "^[0-9]+$")
    set(source_date ${tesmora_fixed_source_date})
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${source_date})
endif()
string(TIMESTAMP copyright_year "%Y" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${CMAKE_BINARY_DIR}/packaging/copyright @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(TESMORA_PACKAGE_VERSION ${PROJECT_VERSION}${TESMORA_VERSION_SUFFIX})
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(tesmora_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmora)
set(CPACK_PACKAGE_VERSION ${TESMORA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Tesmora maintainers <maintainers@tesmora.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "automatic fiscal invoice processing agent")
set(CPACK_PACKAGE_DESCRIPTION
  "Watches an inbox for the invoice files an ERP writes, submits each to the\nfiscal device's HTTP API on the local network and files it in an archive\nor an error folder. Runs as the systemd service tesmora.service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# /etc/tesmora is an absolute destination: staged below DESTDIR like the rest.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_VERSION ${TESMORA_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_FILE_NAME tesmora_${TESMORA_PACKAGE_VERSION}_${deb_arch}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the maintainer scripts call, beside the libraries shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
  ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
include(CPack)
