# Helpers that give every target of ours the same warnings and layout.

set(DORV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false "maybe uninitialized" inside libstdc++ under the sanitizers.
  list(APPEND DORV_WARNINGS -Wno-maybe-uninitialized)
  # It takes Asio's coroutine frame allocation (its own aligned new and delete) for a
  # mismatch once enough is inlined.
  list(APPEND DORV_WARNINGS -Wno-mismatched-new-delete)
  # At -O3 it also takes a literal joined to a std::string for an overlapping copy.
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    list(APPEND DORV_WARNINGS -Wno-restrict)
  endif()
endif()
# Boost and nlohmann headers come in as system headers, so their warnings never stop our build.

function(dorv_warnings target)
  target_compile_options(${target} PRIVATE ${DORV_WARNINGS})
endfunction()

# dorv_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Makes the static library dorv_<name>; headers are included as "<dir>/<file>.h" from src/.
function(dorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(dorv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(dorv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(dorv_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
  dorv_warnings(dorv_${name})
endfunction()

# dorv_test(<name> LABEL <unit|integration|e2e> SOURCES ... [DEPS ...])
# One GoogleTest program per module; its cases are registered with CTest one by one.
function(dorv_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(test_${name} ${ARG_SOURCES})
  # One translation unit per batch of test files: they instantiate the same test, Asio and Beast
  # templates, and compiled together they take about a third of the time they take apart.
  set_target_properties(test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    UNITY_BUILD ON)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  dorv_warnings(test_${name})
  # A cross-built program runs whole under its emulator (tests/wine); listing its cases would
  # start it there at every ctest run, before the emulator may even be ready.
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()
include(${PROJECT_SOURCE_DIR}/cmake/subdirs.cmake)

# dorv_program(<name> SOURCES ... [DEPS ...]): a program in build/<preset>/bin/.
function(dorv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  dorv_warnings(${name})
endfunction()

# dorv_bench(<name> SOURCES ... [DEPS ...]): a Google Benchmark program bench_<name>, built
# only in the release preset.
function(dorv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  dorv_warnings(bench_${name})
endfunction()
