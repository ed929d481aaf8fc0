# libFuzzer targets. The project may be built with g++, but libFuzzer needs
# clang's instrumentation, so each fuzzer is compiled from its sources by
# clang++ in one step (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and gets a bounded ctest run over its seed inputs. Without clang++ (or with
# CORVANE_FUZZ off) no fuzzer is built and the run is not registered.
#
#   corvane_add_fuzzer(NAME name SOURCES a.cpp b.cpp INCLUDES dir... LIBS -lfoo...
#                      DEPENDS_GLOB pattern... SEEDS file... RUNS n)
option(CORVANE_FUZZ "Build the libFuzzer targets with clang++ and run them briefly in the tests" ON)
if(CORVANE_FUZZ)
  find_program(CORVANE_FUZZ_CXX NAMES clang++ clang++-14)
  if(NOT CORVANE_FUZZ_CXX)
    message(STATUS "Fuzz targets off: clang++ not found")
  endif()
endif()

function(corvane_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;RUNS" "SOURCES;INCLUDES;LIBS;DEPENDS_GLOB;SEEDS" ${ARGN})
  if(NOT CORVANE_FUZZ OR NOT CORVANE_FUZZ_CXX)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/bin/${F_NAME})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bin)
  set(includes)
  foreach(dir ${F_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  file(GLOB headers ${F_DEPENDS_GLOB})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CORVANE_FUZZ_CXX} -std=c++20 -g -O1 -Wall -Wextra -Werror
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${includes} ${F_SOURCES} -o ${out} ${F_LIBS}
    DEPENDS ${F_SOURCES} ${headers}
    COMMENT "Building fuzzer ${F_NAME} with clang++"
    VERBATIM)
  add_custom_target(${F_NAME} ALL DEPENDS ${out})
  list(JOIN F_SEEDS "," seeds)
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  # -seed_inputs reads the seeds without writing new inputs anywhere.
  add_test(NAME fuzz.${F_NAME}
           COMMAND ${out} -runs=${F_RUNS} -max_total_time=20 -seed=1 -seed_inputs=${seeds})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES TIMEOUT 300
                       ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1")
endfunction()
