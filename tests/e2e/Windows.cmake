# The cross-process suite of the Windows build. nats-server is a Linux
# program and runs natively beside Wine:
# - transports_test: the endpoints' traffic on both transports, the NATS one
#   against the server that with-nats-server starts for the whole program;
# - mixed_hosts_test: a Linux vexahost and this build's vexahost.exe on one
#   server. It is a Linux program of the native build (VEXA_NATIVE_BUILD_DIR,
#   build/default by default, built before this suite by scripts/test),
#   given this build's programs through its environment.
add_executable(transports_test TransportsTest.cpp NatsServer_win32.cpp ${VEXA_TEST_MANIFEST_RC})
set_target_properties(transports_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_link_libraries(transports_test PRIVATE vexa_warnings GTest::gmock_main vexa_test_support
  vexa_test_posix_shim)
target_compile_definitions(transports_test PRIVATE
  VEXA_TEST_LIB_DIR="${CMAKE_BINARY_DIR}/lib" VEXA_TEST_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
target_include_directories(transports_test PRIVATE ${PROJECT_SOURCE_DIR}/include)
add_dependencies(transports_test vexaep tavrovexac)
add_test(NAME transports_test COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/with-nats-server
  ${PROJECT_SOURCE_DIR}/cmake/wine-run $<TARGET_FILE:transports_test>)
set_tests_properties(transports_test PROPERTIES TIMEOUT 300)

set(VEXA_NATIVE_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/default CACHE PATH
  "The native build whose Linux programs the mixed-host test runs")
file(RELATIVE_PATH _vexa_install_rel ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/mixed-install)
string(REPLACE "/" "\\" _vexa_install_w "V:\\${_vexa_install_rel}")
add_test(NAME mixed_hosts_test COMMAND ${CMAKE_COMMAND} -E env
  VEXA_WINE_RUN=${PROJECT_SOURCE_DIR}/cmake/wine-run
  VEXA_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-mixed
  VEXA_WINDOWS_BIN=${CMAKE_BINARY_DIR}/bin
  VEXA_WINDOWS_INSTALL=${CMAKE_BINARY_DIR}/mixed-install
  VEXA_WINDOWS_INSTALL_W=${_vexa_install_w}
  ${VEXA_NATIVE_BUILD_DIR}/tests/mixed_hosts_test)
set_tests_properties(mixed_hosts_test PROPERTIES TIMEOUT 900)
# Its product folder, with this build's stand-in; a Wine prefix of its own
# keeps its registry key apart from the other suites'.
add_custom_target(mixed_hosts_install ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/mixed-install/sentinel
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tavrovexac>
    ${CMAKE_BINARY_DIR}/mixed-install/sentinel/tavrovexac.dll
  DEPENDS tavrovexac)
