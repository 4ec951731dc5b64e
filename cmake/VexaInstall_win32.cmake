# The Windows host developer's kit: `cmake --install build/mingw-i686 --prefix P`
# (or `cmake --build --preset mingw-i686 --target windows_kit`, which makes
# build/mingw-i686/vexaep-win32.zip of the same) puts
#   P/include/vexaep/vexaep.h          the public header
#   P/bin/vexaep.dll                   the module (32-bit)
#   P/lib/vexaep.lib                   its import library for MSVC linkers
#                                      (link.exe, lld-link), made from vexaep.def
#   P/lib/vexaep.def                   the exports, for mingw's dlltool or ld
#   P/bin/tracekit.dll                 the stand-in logging library: it goes
#                                      next to the host's executable
#   P/share/vexaep/sentinel/tavrovexac.dll
#                                      the stand-in bus client library, in a
#                                      product install folder
#   P/share/vexaep/registry.reg        names that folder as C:\vexaep\share\vexaep;
#                                      edit the path to where the folder lies,
#                                      then import it (regedit /s registry.reg)
find_program(VEXA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

set(def ${PROJECT_SOURCE_DIR}/src/framework/vexaep.def)
set(implib ${CMAKE_BINARY_DIR}/kit/vexaep.lib)
add_custom_command(
  OUTPUT ${implib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/kit
  COMMAND ${VEXA_LLVM_DLLTOOL} -m i386 -d ${def} -l ${implib}
  DEPENDS ${def}
  COMMENT "Import library vexaep.lib for MSVC linkers"
  VERBATIM)
add_custom_target(vexaep_implib ALL DEPENDS ${implib})

file(WRITE ${CMAKE_BINARY_DIR}/kit/registry.reg
  "Windows Registry Editor Version 5.00\r\n\r\n"
  "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\tavromain.exe]\r\n"
  "\"Path\"=\"C:\\\\vexaep\\\\share\\\\vexaep\"\r\n")

install(FILES ${PROJECT_SOURCE_DIR}/include/vexaep/vexaep.h DESTINATION include/vexaep)
install(TARGETS vexaep RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
install(FILES ${implib} ${def} DESTINATION lib)
install(TARGETS tracekit RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
install(TARGETS tavrovexac
  RUNTIME DESTINATION share/vexaep/sentinel LIBRARY DESTINATION share/vexaep/sentinel)
install(FILES ${CMAKE_BINARY_DIR}/kit/registry.reg DESTINATION share/vexaep)

add_custom_target(windows_kit
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/vexaep-win32
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/vexaep-win32
  COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/vexaep-win32.zip --format=zip vexaep-win32
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS vexaep vexaep_implib tracekit tavrovexac
  COMMENT "Windows kit: vexaep-win32.zip"
  VERBATIM)
