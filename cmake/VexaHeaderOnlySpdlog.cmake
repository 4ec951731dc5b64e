# spdlog for the cross build: Debian's spdlog and fmt headers used in their
# header-only mode (no compiled library of either exists for mingw). Only the
# two header folders are exposed, through links in the build tree, so that no
# other header of the build machine comes into reach of the cross compiler.
if(NOT TARGET spdlog::spdlog)
  set(VEXA_SPDLOG_HEADERS ${CMAKE_BINARY_DIR}/vexa_spdlog_headers)
  foreach(dir spdlog fmt)
    if(NOT EXISTS /usr/include/${dir})
      message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/setup (libspdlog-dev)")
    endif()
    file(MAKE_DIRECTORY ${VEXA_SPDLOG_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${VEXA_SPDLOG_HEADERS}/${dir} SYMBOLIC)
  endforeach()
  add_library(vexa_spdlog_header_only INTERFACE)
  target_include_directories(vexa_spdlog_header_only SYSTEM INTERFACE ${VEXA_SPDLOG_HEADERS})
  target_compile_definitions(vexa_spdlog_header_only INTERFACE
    SPDLOG_HEADER_ONLY FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
  add_library(spdlog::spdlog ALIAS vexa_spdlog_header_only)
endif()
