# Compiles Accesses.cpp once per case with clang's -Wthread-safety: case 0
# (every access under its lock) must compile, every other case must be
# refused for the lock it lacks. Fails when the annotations stop checking.
foreach(nCase 0 1 2 3 4)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -Wthread-safety -Werror -DVEXA_CASE=${nCase}
            -I${SRC} ${CMAKE_CURRENT_LIST_DIR}/Accesses.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(nCase EQUAL 0)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "case 0 holds every lock but does not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0 OR NOT err MATCHES "requires holding mutex")
    message(FATAL_ERROR "case ${nCase} breaks a lock rule but is not refused for it:\n${err}")
  endif()
endforeach()
