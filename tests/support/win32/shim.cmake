# Test programs of the Windows build get the POSIX fixture calls that
# mingw's run time lacks (PosixShim.h, dlfcn.h), put in front of every
# source, so the suites read the same on both platforms.
add_library(vexa_test_posix_shim STATIC ${CMAKE_CURRENT_LIST_DIR}/PosixShim.cpp)
target_include_directories(vexa_test_posix_shim PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(vexa_test_posix_shim PUBLIC
  "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/PosixShim.h")
target_link_libraries(vexa_test_posix_shim PUBLIC vexa_warnings advapi32)

# Every test program carries utf8-manifest.rc (added by vexa_add_test): its
# process runs with UTF-8 as the ANSI code page, as the POSIX layer has it.
set(VEXA_TEST_MANIFEST_RC ${CMAKE_CURRENT_LIST_DIR}/utf8-manifest.rc)
