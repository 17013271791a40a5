# Compiler options shared by every target of the project.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceRuns)

option(KIVE_WERROR "Treat warnings as errors" OFF)
set(KIVE_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread' (TSan)")
set(KIVE_X86_64_V3 "AUTO" CACHE STRING "Build for x86-64-v3: AUTO (when the build machine runs it), ON or OFF")

add_compile_options(-Wall -Wextra -ffp-contract=off
  # Nothing reads errno after a maths call; without it sqrt and friends vectorise.
  -fno-math-errno
  # Check lines and tracker sites carry paths relative to the source tree.
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
if(KIVE_WERROR)
  add_compile_options(-Werror)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(kive_v3 OFF)
  if(KIVE_X86_64_V3 STREQUAL "AUTO")
    check_cxx_compiler_flag(-march=x86-64-v3 KIVE_HAS_MARCH_V3)
    if(KIVE_HAS_MARCH_V3 AND NOT CMAKE_CROSSCOMPILING)
      check_cxx_source_runs([=[
        int main() { return __builtin_cpu_supports("x86-64-v3") ? 0 : 1; }
      ]=] KIVE_HOST_RUNS_V3)
      set(kive_v3 ${KIVE_HOST_RUNS_V3})
    endif()
  elseif(KIVE_X86_64_V3)
    set(kive_v3 ON)
  endif()
  if(kive_v3)
    add_compile_options(-march=x86-64-v3)
  endif()
  message(STATUS "x86-64-v3: ${kive_v3}")
endif()

if(KIVE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVE_SANITIZE must be empty, 'address' or 'thread'")
endif()
