# Where `cmake --install` and CPack put the server: a Debian package with the
# server in /opt/kelvo-server (its Network directory beside it), or a zip and
# a setup program (NSIS) for Windows. The stand-in tools go to tools/, never beside the server as
# kelvo.exe: that place belongs to the real renderer.
set(KELVO_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)

if(WIN32)
  set(KELVO_HOME .)
  set(KELVO_DOC_DIR .)
  configure_file(${KELVO_PACKAGE_DIR}/INSTALL.txt ${CMAKE_BINARY_DIR}/INSTALL.txt
    NEWLINE_STYLE WIN32)
  install(FILES ${CMAKE_BINARY_DIR}/INSTALL.txt DESTINATION .)
else()
  set(KELVO_HOME opt/kelvo-server)
  set(KELVO_DOC_DIR usr/share/doc/kelvo-server)
  install(DIRECTORY DESTINATION ${KELVO_HOME}/Network)
  install(FILES ${KELVO_PACKAGE_DIR}/KelvoServer.service DESTINATION lib/systemd/system)
  install(FILES ${KELVO_PACKAGE_DIR}/logrotate DESTINATION etc/logrotate.d
    RENAME kelvo-server)
  # Debian keeps manual pages and the package's changelog gzipped; -n leaves
  # the time out, so that a rebuild gives the same bytes.
  set(KELVO_GZIPPED)
  foreach(pair "man/kelvo-server.8|kelvo-server.8.gz" "changelog|changelog.Debian.gz")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${target}
      COMMAND gzip -9nc ${KELVO_PACKAGE_DIR}/${source} > ${CMAKE_BINARY_DIR}/${target}
      DEPENDS ${KELVO_PACKAGE_DIR}/${source} VERBATIM)
    list(APPEND KELVO_GZIPPED ${CMAKE_BINARY_DIR}/${target})
  endforeach()
  add_custom_target(kelvo_package_docs ALL DEPENDS ${KELVO_GZIPPED})
  install(FILES ${CMAKE_BINARY_DIR}/kelvo-server.8.gz DESTINATION usr/share/man/man8)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.Debian.gz ${KELVO_PACKAGE_DIR}/copyright
    DESTINATION ${KELVO_DOC_DIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/monitoring/ DESTINATION usr/share/kelvo-server/monitoring
    FILES_MATCHING PATTERN "*.yml" PATTERN "*.json" PATTERN "*_test.yml" EXCLUDE)
endif()
install(TARGETS kelvo-server DESTINATION ${KELVO_HOME})
install(TARGETS kelvo-manager kelvo DESTINATION ${KELVO_HOME}/tools)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${KELVO_DOC_DIR})

set(CPACK_PACKAGE_NAME kelvo-server)
set(CPACK_PACKAGE_VERSION 1.10)
set(CPACK_PACKAGE_VENDOR "Kelvo")
set(CPACK_PACKAGE_CONTACT "Kelvo render farm <farm@kelvo.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Render node server of the Kelvo network rendering farm")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  find_program(KELVO_MAKENSIS makensis)
  if(KELVO_MAKENSIS)
    list(APPEND CPACK_GENERATOR NSIS)
  endif()
  # The setup program comes from our own template (packaging/nsis), named
  # kelvo-server-<version>-win32-setup.exe.
  set(CPACK_MODULE_PATH ${KELVO_PACKAGE_DIR}/nsis)
  set(CPACK_PROJECT_CONFIG_FILE ${KELVO_PACKAGE_DIR}/nsis/cpack_options.cmake)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kelvo Server")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Kelvo Server")
  set(CPACK_NSIS_PACKAGE_NAME "Kelvo Server")
  set(CPACK_NSIS_DISPLAY_NAME "Kelvo Server")
  set(CPACK_KELVO_UNINSTALL_SCRIPT ${KELVO_PACKAGE_DIR}/nsis/uninstall.nsi)
  set(CPACK_KELVO_MAKENSIS ${KELVO_MAKENSIS})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # The package's own revision: its changelog is changelog.Debian.gz, as for
  # a package of software released on its own.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Its rule owns the rotation of the server's log.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KELVO_PACKAGE_DIR}/postinst ${KELVO_PACKAGE_DIR}/prerm
    ${KELVO_PACKAGE_DIR}/postrm ${KELVO_PACKAGE_DIR}/conffiles)
endif()
include(CPack)
