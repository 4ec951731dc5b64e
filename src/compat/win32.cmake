# Windows: the module calls the system's own Win32 API, so the platform layer
# is nothing but the system libraries it links. vexa_compat_seams is the same:
# the POSIX layer's fault-injection seams have no Windows counterpart.
foreach(variant vexa_compat vexa_compat_seams)
  add_library(${variant} INTERFACE)
  target_include_directories(${variant} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${variant} INTERFACE
    ole32 oleaut32 uuid shell32 shlwapi version advapi32 wintrust)
endforeach()
