# The host developer's kit as a host developer meets it: install the build
# into a fresh prefix, build examples/host against it with find_package,
# run it on the installed bus, and check the pkg-config file.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... [-DCXX=... -DSANITIZE=...] -P InstallKit.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(f include/vexaep/vexaep.h lib/libvexaep.so bin/vexahost bin/tracekit.dll
    share/vexaep/sentinel/tavrovexac.dll share/vexaep/registry.reg
    lib/cmake/vexaep/vexaepConfig.cmake lib/cmake/vexaep/vexaepConfigVersion.cmake
    lib/pkgconfig/vexaep.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

set(flags "")
if(SANITIZE STREQUAL "address")
  set(flags "-fsanitize=address,undefined")
elseif(SANITIZE STREQUAL "thread")
  set(flags "-fsanitize=thread")
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/host -B ${WORK_DIR}/build -G Ninja
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX}
  "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

set(ENV{VEXAEP_REGISTRY} ${prefix}/share/vexaep/registry.reg)
unset(ENV{TAVROVEXAC_URL})
run(${WORK_DIR}/build/example_host)
if(NOT OUT MATCHES "received: hello from the example host")
  message(FATAL_ERROR "example host printed:\n${OUT}")
endif()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
  run(${PKG_CONFIG} --cflags --libs vexaep)
  if(NOT OUT MATCHES "-I[^ ]*/include" OR NOT OUT MATCHES "-lvexaep")
    message(FATAL_ERROR "pkg-config vexaep: ${OUT}")
  endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "kit installed, example host built and run")
