# Helpers shared by the component CMakeLists files.
#
# Two builds use them. The normal build makes every library, test and benchmark. The sanitizer
# build (PELQUORA_SANITIZE=ON) makes the libraries with AddressSanitizer and
# UndefinedBehaviorSanitizer, the tests labelled "sanitize" (the parsers and decoders of untrusted
# bytes) and every fuzz target, and nothing else.

# Warnings. PELQUORA_WERROR makes every warning of every target an error (CI turns it on; off
# for developers, so a new compiler's new warning does not stop a local build). Headers of the
# system and of third-party packages come in through -isystem and do not warn.
option(PELQUORA_WERROR "Treat every compiler warning as an error" OFF)
if(PELQUORA_WERROR)
  add_compile_options(-Werror)
endif()

# Files whose warnings are still reported but not yet errors, as DIRECTORY;FILE pairs; each line
# goes when its file is mended:
#   maker_readers_test.cpp    GCC 12's false -Warray-bounds on std::vector::insert at the end
set(PELQUORA_WERROR_PENDING
  trevanoke/decode lens/tests/maker_readers_test.cpp)

function(pelquora_relax_pending_warnings)
  set(pending ${PELQUORA_WERROR_PENDING})
  while(pending)
    list(POP_FRONT pending dir file)
    set_property(SOURCE ${PROJECT_SOURCE_DIR}/${dir}/${file} DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}
      APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
  endwhile()
endfunction()
if(PELQUORA_WERROR)
  # After every component's folder is added, so the files' folders are known.
  cmake_language(DEFER CALL pelquora_relax_pending_warnings)
endif()

# The stricter warnings of the components that are clean of them: no shadowed names, no implicit
# narrowing or sign change, no C-style casts.
set(PELQUORA_STRICT_WARNINGS -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast)

# pelquora_strict_warnings(TARGET ...) turns the stricter warnings on for the targets' own
# sources. The tests, fuzz targets and benchmarks this build does not make (pelquora_test and the
# others record them) are passed over; any other unknown name is a configure error.
function(pelquora_strict_warnings)
  get_property(skipped GLOBAL PROPERTY PELQUORA_SKIPPED_TARGETS)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE ${PELQUORA_STRICT_WARNINGS})
    elseif(NOT target IN_LIST skipped)
      message(FATAL_ERROR "pelquora_strict_warnings: no target ${target}")
    endif()
  endforeach()
endfunction()

# Records a target the helpers below leave out of this build.
function(pelquora_skip_target name)
  set_property(GLOBAL APPEND PROPERTY PELQUORA_SKIPPED_TARGETS ${name})
endfunction()

# pelquora_test(NAME SOURCES ... LIBS ... [LABELS sanitize ...] [ENVIRONMENT VAR=value ...]) adds a
# GoogleTest program; ENVIRONMENT is set for each of its tests. Its main (trevanoke_test_main)
# points XDG_DATA_HOME and XDG_CACHE_HOME at a temporary folder of the process.
function(pelquora_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(PELQUORA_SANITIZE AND NOT "sanitize" IN_LIST ARG_LABELS)
    pelquora_skip_target(${name})
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock trevanoke_test_main)
  set(labels unit ${ARG_LABELS})
  # The discovered tests take the labels as one property value: keep the list separators.
  string(REPLACE ";" "\\;" labels "${labels}")
  set(environment_property)
  if(ARG_ENVIRONMENT)
    string(REPLACE ";" "\\;" environment "${ARG_ENVIRONMENT}")
    set(environment_property ENVIRONMENT "${environment}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    # The environment before the labels: the discovered tests' properties reach CTest as one flat
    # list, where a second label would otherwise take the environment's place.
    PROPERTIES ${environment_property} LABELS "${labels}"
    DISCOVERY_TIMEOUT 60)
endfunction()

# pelquora_fuzz(NAME SOURCE file CORPUS dir LIBS ... [RUNS n]) builds a fuzz target written in the
# LLVMFuzzerTestOneInput form with our replay-and-mutate driver (sanitizer build only): CTest
# replays the committed corpus, then runs n seeded mutations.
function(pelquora_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS;RUNS" "LIBS" ${ARGN})
  if(NOT PELQUORA_SANITIZE)
    pelquora_skip_target(${name})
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
    pelquora_skip_target(${name})
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.001)
  set_tests_properties(${name} PROPERTIES LABELS benchmark TIMEOUT 300
    ENVIRONMENT PELQUORA_BENCH_QUICK=1)
endfunction()
