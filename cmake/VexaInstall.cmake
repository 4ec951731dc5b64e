# The host developer's kit: `cmake --install build/<preset> --prefix P` puts
#   P/include/vexaep/vexaep.h          the public header
#   P/lib/libvexaep.so                 the module (libvexaep.so.1 its soname)
#   P/bin/vexahost, P/bin/tracekit.dll the command-line host and, next to it,
#                                      the stand-in logging library
#   P/share/vexaep/                    a product install folder: the stand-in
#                                      bus client library in sentinel/, and
#                                      registry.reg naming the folder
#   P/lib/cmake/vexaep/                find_package(vexaep): vexaep::vexaep
#   P/lib/pkgconfig/vexaep.pc          pkg-config --cflags --libs vexaep
# Every path in the package files is relative to where they are installed,
# so the prefix can be moved; registry.reg is written at install time.
#
# The Debian packages (scripts/package) install the same files in the
# system's layout by setting the folders below: the library in the
# multiarch folder, the product install folder /usr/lib/vexaep with the host
# program and the logging library in it (bin/vexahost a link to it), and the
# registry file /etc/vexaep/registry.reg, the module's default.
# The Windows build has a kit of its own (VexaInstall_win32.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/VexaInstall_win32.cmake)
  return()
endif()
set(VEXAEP_VERSION ${PROJECT_VERSION})
set_target_properties(vexaep PROPERTIES VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR})

# Folders relative to the prefix; the registry file may be absolute.
set(VEXA_INSTALL_LIBDIR lib CACHE STRING "Installed folder of the module and the package files")
set(VEXA_INSTALL_HOSTDIR bin CACHE STRING "Installed folder of vexahost and tracekit.dll")
set(VEXA_INSTALL_PRODUCTDIR share/vexaep CACHE STRING "Installed product install folder")
set(VEXA_INSTALL_REGISTRY "" CACHE STRING
  "Installed registry file naming the product folder (default: registry.reg in it)")
set(_registry "${VEXA_INSTALL_REGISTRY}")
if(_registry STREQUAL "")
  set(_registry "${VEXA_INSTALL_PRODUCTDIR}/registry.reg")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/include/vexaep/vexaep.h DESTINATION include/vexaep)
install(TARGETS vexaep LIBRARY DESTINATION ${VEXA_INSTALL_LIBDIR})
install(TARGETS vexahost RUNTIME DESTINATION ${VEXA_INSTALL_HOSTDIR})
install(TARGETS tracekit LIBRARY DESTINATION ${VEXA_INSTALL_HOSTDIR})
install(TARGETS tavrovexac LIBRARY DESTINATION ${VEXA_INSTALL_PRODUCTDIR}/sentinel)
if(NOT VEXA_INSTALL_HOSTDIR STREQUAL "bin")
  # bin/vexahost a relative link to the program: the module finds the
  # logging library next to the program's resolved path.
  file(RELATIVE_PATH _host_link /p/bin /p/${VEXA_INSTALL_HOSTDIR}/vexahost)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/kit)
  file(CREATE_LINK ${_host_link} ${CMAKE_BINARY_DIR}/kit/vexahost SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/kit/vexahost DESTINATION bin)
endif()

# The registry file, written at install time for the prefix installed to.
install(CODE "set(_product \"${VEXA_INSTALL_PRODUCTDIR}\")
  set(_registry \"${_registry}\")")
install(CODE [[
  if(NOT IS_ABSOLUTE "${_registry}")
    set(_registry "${CMAKE_INSTALL_PREFIX}/${_registry}")
  endif()
  string(REPLACE "\\" "\\\\" _path "${CMAKE_INSTALL_PREFIX}/${_product}")
  file(WRITE "$ENV{DESTDIR}${_registry}" "Windows Registry Editor Version 5.00\n\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe]\n"
    "\"Path\"=\"${_path}\"\n")
  # Whatever the umask: the module reads no registry file others may write.
  file(CHMOD "$ENV{DESTDIR}${_registry}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  message(STATUS "Registry file: $ENV{DESTDIR}${_registry} (export VEXAEP_REGISTRY=<it>)")
]])

# What the package files say, relative to the folder each is installed in.
file(RELATIVE_PATH VEXAEP_CMAKE_TO_PREFIX /p/${VEXA_INSTALL_LIBDIR}/cmake/vexaep /p)
file(RELATIVE_PATH VEXAEP_PC_TO_PREFIX /p/${VEXA_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" VEXAEP_PC_TO_PREFIX "${VEXAEP_PC_TO_PREFIX}")
string(REGEX REPLACE "/$" "" VEXAEP_CMAKE_TO_PREFIX "${VEXAEP_CMAKE_TO_PREFIX}")
set(VEXAEP_INSTALL_LIBDIR ${VEXA_INSTALL_LIBDIR})
set(VEXAEP_INSTALL_PRODUCTDIR ${VEXA_INSTALL_PRODUCTDIR})
set(VEXAEP_INSTALL_HOST bin/vexahost)
set(VEXAEP_SONAME libvexaep.so.${PROJECT_VERSION_MAJOR})
if(IS_ABSOLUTE "${_registry}")
  set(VEXAEP_REGISTRY_EXPR "${_registry}")
else()
  set(VEXAEP_REGISTRY_EXPR "\${_vexaep_prefix}/${_registry}")
endif()
# A library in the system's own folder needs no run path, and its package
# files name the system's prefix as the distribution's do.
if(VEXA_INSTALL_LIBDIR MATCHES "^lib/[^/]+-linux-gnu[^/]*$")
  set(VEXAEP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VEXAEP_PC_RPATH "")
else()
  set(VEXAEP_PC_PREFIX "\${pcfiledir}/${VEXAEP_PC_TO_PREFIX}")
  set(VEXAEP_PC_RPATH " -Wl,-rpath,\${libdir}")
endif()

include(CMakePackageConfigHelpers)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaepConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kit/vexaepConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kit/vexaepConfigVersion.cmake
  VERSION ${VEXAEP_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kit/vexaepConfig.cmake
  ${CMAKE_BINARY_DIR}/kit/vexaepConfigVersion.cmake DESTINATION ${VEXA_INSTALL_LIBDIR}/cmake/vexaep)
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexaep.pc.in ${CMAKE_BINARY_DIR}/kit/vexaep.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kit/vexaep.pc DESTINATION ${VEXA_INSTALL_LIBDIR}/pkgconfig)
