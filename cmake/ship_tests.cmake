# Tests of what ships around the server: the peer tools as operators use them,
# the packages and the traffic dissector.
if(TARGET kelvo)
  add_test(NAME ManagerProbe
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/manager_probe_test.sh
      $<TARGET_FILE:kelvo-server> $<TARGET_FILE:kelvo-manager> $<TARGET_FILE:kelvo>
      "${CMAKE_CROSSCOMPILING_EMULATOR}")
endif()
add_test(NAME Monitoring
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/monitoring_test.sh
    $<TARGET_FILE:kelvo-server> $<TARGET_FILE:kelvo-manager> ${CMAKE_SOURCE_DIR}
    "${CMAKE_CROSSCOMPILING_EMULATOR}")
set_tests_properties(Monitoring PROPERTIES SKIP_RETURN_CODE 77)
find_program(KELVO_DPKG_DEB dpkg-deb)
if(WIN32)
  add_test(NAME ZipPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/zip_package_test.sh ${CMAKE_BINARY_DIR})
elseif(KELVO_DPKG_DEB)
  add_test(NAME DebPackage
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/deb_package_test.sh ${CMAKE_BINARY_DIR})
endif()
if(WIN32 AND CMAKE_CROSSCOMPILING)
  # The setup program's test sends its job from this machine's own manager
  # tool, as a farm's manager reaches a Windows node: a native build of it
  # beside this one. BUILD_ALWAYS, as it shares this tree's sources.
  include(ExternalProject)
  ExternalProject_Add(native_manager
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/native-tools
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DKELVO_TESTS=OFF
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target kelvo-manager
      --parallel 4
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  add_test(NAME SetupProgram
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/setup_program_test.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_BINARY_DIR}/native-tools/kelvo-manager)
  # It makes a Wine prefix of its own first (15 to 30 s under load).
  set_tests_properties(SetupProgram PROPERTIES TIMEOUT 300)
endif()
if(NOT WIN32 AND TARGET kelvo)
  add_test(NAME Dissector
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/ship/dissector_test.sh
      $<TARGET_FILE:kelvo-server> $<TARGET_FILE:kelvo-manager> $<TARGET_FILE:kelvo>
      ${CMAKE_SOURCE_DIR}/tools/wireshark/kelvo.lua)
  set_tests_properties(Dissector PROPERTIES SKIP_RETURN_CODE 77)
endif()
