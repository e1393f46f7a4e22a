# Helpers shared by the component CMakeLists files.
#
# Two builds use them. The normal build makes every library, test and benchmark. The sanitizer
# build (PELQUORA_SANITIZE=ON) makes the libraries with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests labelled "sanitize" (the parsers and decoders of untrusted
# bytes) and every fuzz target, and nothing else.

# pelquora_test(NAME SOURCES ... LIBS ... [LABELS sanitize ...]) adds a GoogleTest program.
function(pelquora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(PELQUORA_SANITIZE AND NOT "sanitize" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(labels unit ${ARG_LABELS})
  # The discovered tests take the labels as one property value: keep the list separators.
  string(REPLACE ";" "\\;" labels "${labels}")
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    PROPERTIES LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# pelquora_fuzz(NAME SOURCE file CORPUS dir LIBS ... [RUNS n]) builds a fuzz target written in the
# LLVMFuzzerTestOneInput form with our replay-and-mutate driver (sanitizer build only): CTest
# replays the committed corpus, then runs n seeded mutations.
function(pelquora_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS;RUNS" "LIBS" ${ARGN})
  if(NOT PELQUORA_SANITIZE)
    return()
  endif()
  if(NOT ARG_RUNS)
    set(ARG_RUNS 2000)
  endif()
  add_executable(${name} ${ARG_SOURCE})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} trevanoke_fuzz_driver)
  add_test(NAME ${name} COMMAND ${name} --runs=${ARG_RUNS} --seed=1 ${ARG_CORPUS})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# pelquora_bench(NAME SOURCES ... LIBS ...) builds a Google Benchmark program, run once briefly
# by CTest under the label "benchmark" with PELQUORA_BENCH_QUICK=1 (small inputs).
function(pelquora_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(PELQUORA_SANITIZE OR NOT PELQUORA_BUILD_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name} PROPERTIES LABELS benchmark TIMEOUT 300
    ENVIRONMENT PELQUORA_BENCH_QUICK=1)
endfunction()
