# Compiler settings shared by our own targets, attached per target through
# the interface library vexa_warnings (never through global flag strings).
add_library(vexa_warnings INTERFACE)
target_compile_features(vexa_warnings INTERFACE cxx_std_17)
target_compile_options(vexa_warnings INTERFACE
  -Wall -Wextra -Werror -Wundef -Wno-unused-parameter)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(vexa_warnings INTERFACE -Wthread-safety)
endif()
set(CMAKE_CXX_EXTENSIONS OFF)

if(VEXA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VEXA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# vexa_hide_static_symbols(<shared library>): static archives linked into it
# keep their symbols hidden; outside sanitizer builds (whose run times resolve
# from the executable) every symbol must be resolved at link time.
function(vexa_hide_static_symbols target)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  if(VEXA_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
