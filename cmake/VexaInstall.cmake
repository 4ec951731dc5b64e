# The host developer's kit: `cmake --install build/<preset> --prefix P` puts
#   P/include/vexaep/vexaep.h          the public header
#   P/lib/libvexaep.so                 the module
#   P/bin/vexahost, P/bin/tracekit.dll the command-line host and, next to it,
#                                      the stand-in logging library
#   P/share/vexaep/                    a product install folder: the stand-in
#                                      bus client library in sentinel/, and
#                                      registry.reg naming the folder
#   P/lib/cmake/vexaep/                find_package(vexaep): vexaep::vexaep
#   P/lib/pkgconfig/vexaep.pc          pkg-config --cflags --libs vexaep
# Every path in the package files is relative to where they are installed,
# so the prefix can be moved; registry.reg is written at install time.
# The Windows build has a kit of its own (VexaInstall_win32.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VexaInstall_win32.cmake)
  return()
endif()
set(VEXAEP_VERSION 1.0.0)

install(FILES ${PROJECT_SOURCE_DIR}/include/vexaep/vexaep.h DESTINATION include/vexaep)
install(TARGETS vexaep LIBRARY DESTINATION lib RUNTIME DESTINATION bin)
install(TARGETS vexahost RUNTIME DESTINATION bin)
install(TARGETS tracekit LIBRARY DESTINATION bin RUNTIME DESTINATION bin)
install(TARGETS tavrovexac
  LIBRARY DESTINATION share/vexaep/sentinel RUNTIME DESTINATION share/vexaep/sentinel)

install(CODE [[
  set(_folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/vexaep")
  string(REPLACE "\\" "\\\\" _path "${CMAKE_INSTALL_PREFIX}/share/vexaep")
  file(WRITE "${_folder}/registry.reg" "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe]\n"
    "\"Path\"=\"${_path}\"\n")
  message(STATUS "Registry file: ${_folder}/registry.reg (export VEXAEP_REGISTRY=<it>)")
]])

include(CMakePackageConfigHelpers)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaepConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kit/vexaepConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/vexaepConfigVersion.cmake
  VERSION ${VEXAEP_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kit/vexaepConfig.cmake
  ${CMAKE_BINARY_DIR}/kit/vexaepConfigVersion.cmake DESTINATION lib/cmake/vexaep)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaep.pc.in ${CMAKE_BINARY_DIR}/kit/vexaep.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kit/vexaep.pc DESTINATION lib/pkgconfig)
