# Cross build for 32-bit Windows with Debian's mingw-w64 (g++-mingw-w64-i686).
#
# The posix flavour of the compiler is used because its run time (winpthreads)
# gives std::thread and std::mutex, which the stand-ins and the tests use; the
# module itself calls only the Win32 API. Every program and library links the
# compiler's run time statically, so a built file needs no DLL beside it other
# than the system's.
#
# Libraries built for the cross compiler (mbed TLS, from scripts/setup mingw)
# are found under VEXA_MINGW_PREFIX. Programs built here run under Wine
# through cmake/wine-run (WINEARCH=win32, a private prefix in the build tree).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(VEXA_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VEXA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEXA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VEXA_MINGW_TRIPLET}-windres)

if(NOT VEXA_MINGW_PREFIX)
  get_filename_component(VEXA_MINGW_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/mingw-deps/prefix" ABSOLUTE)
endif()
set(VEXA_MINGW_PREFIX "${VEXA_MINGW_PREFIX}" CACHE PATH "Libraries built for the cross compiler")

set(CMAKE_FIND_ROOT_PATH /usr/${VEXA_MINGW_TRIPLET} ${VEXA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
