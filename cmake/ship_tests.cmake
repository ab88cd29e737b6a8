# Tests of what ships around the server: the peer tools as operators use them,
# the packages and the traffic dissector.
if(TARGET kelvo)
  add_test(NAME ManagerProbe
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/manager_probe_test.sh
      $<TARGET_FILE:kelvo-server> $<TARGET_FILE:kelvo-manager> $<TARGET_FILE:kelvo>
      "${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
find_program(KELVO_DPKG_DEB dpkg-deb)
if(WIN32)
  add_test(NAME ZipPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/zip_package_test.sh ${CMAKE_BINARY_DIR})
elseif(KELVO_DPKG_DEB)
  add_test(NAME DebPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/deb_package_test.sh ${CMAKE_BINARY_DIR})
endif()
if(NOT WIN32 AND TARGET kelvo)
  add_test(NAME Dissector
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/dissector_test.sh
      $<TARGET_FILE:kelvo-server> $<TARGET_FILE:kelvo-manager> $<TARGET_FILE:kelvo>
      ${CMAKE_SOURCE_DIR}/tools/wireshark/kelvo.lua)
  set_tests_properties(Dissector PROPERTIES SKIP_RETURN_CODE 77)
endif()
