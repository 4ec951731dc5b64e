# Installs the Windows kit into DIR/kit, builds KitHost.cpp against it with
# the MSVC C++ ABI (CLANGXX, LLD_LINK, KERNEL32) and runs it under Wine
# (WINE_RUN) next to the kit's vexaep.dll. Fails on any step.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

file(REMOVE_RECURSE ${DIR})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${DIR}/kit)
foreach(f include/vexaep/vexaep.h bin/vexaep.dll lib/vexaep.lib bin/tracekit.dll
          share/vexaep/sentinel/tavrovexac.dll share/vexaep/registry.reg)
  if(NOT EXISTS ${DIR}/kit/${f})
    message(FATAL_ERROR "the kit lacks ${f}")
  endif()
endforeach()
run(${CLANGXX} --target=i686-pc-windows-msvc -fms-compatibility -fno-exceptions -fno-rtti -mrtd
    -O2 -Wall -Wextra -Werror -I${DIR}/kit/include -c ${SOURCE} -o ${DIR}/KitHost.obj)
run(${LLD_LINK} /nologo /nodefaultlib /safeseh:no /subsystem:console /entry:KitEntry
    /out:${DIR}/kit_host.exe ${DIR}/KitHost.obj ${DIR}/kit/lib/vexaep.lib ${KERNEL32})
file(COPY ${DIR}/kit/bin/vexaep.dll DESTINATION ${DIR})
run(${WINE_RUN} ${DIR}/kit_host.exe)
message(STATUS "an MSVC-ABI host links against the kit's vexaep.lib and runs")
