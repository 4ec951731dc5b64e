# Windows: the module calls the system's own Win32 API, so the platform layer
# is nothing but the system libraries it links. vexa_compat_seams, what test
# programs link, adds the fault-injection seams of compat/posix/seams.h,
# which on Windows hook the program's imports (seams_win32.cpp).
set(VEXA_WIN32_SYSTEM_LIBS ole32 oleaut32 uuid shell32 shlwapi version advapi32 wintrust)
add_library(vexa_compat INTERFACE)
target_include_directories(vexa_compat INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vexa_compat INTERFACE ${VEXA_WIN32_SYSTEM_LIBS})

add_library(vexa_compat_seams STATIC ${CMAKE_CURRENT_LIST_DIR}/seams_win32.cpp)
target_include_directories(vexa_compat_seams PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(vexa_compat_seams PUBLIC VEXA_TEST_SEAMS=1)
target_link_libraries(vexa_compat_seams PUBLIC vexa_warnings ${VEXA_WIN32_SYSTEM_LIBS})
