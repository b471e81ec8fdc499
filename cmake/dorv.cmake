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

# Libraries and programs compile their .cpp files a few at a time in one translation unit: files
# of one folder pull in the same Asio, Beast and nlohmann templates, which are then parsed and
# instantiated once per unit instead of once per file. At most DORV_UNITY_BATCH files share a
# unit, so a one-file edit recompiles a handful, not a whole library; a target's files are spread
# evenly over its units (9 files make 5 + 4, not 8 + 1).
set(DORV_UNITY_BATCH 8)
function(dorv_unity_build target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  # Sized once the folder's CMakeLists.txt has added all of the target's sources.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL dorv_unity_batch_size [[${target}]])")
  # g++ reports a class defined outside the main file that holds a type with no linkage or one
  # from an anonymous namespace, because such a class in a header differs in every translation
  # unit. In a unity unit every .cpp counts as outside, and a coroutine frame counts as a class:
  # each coroutine that keeps a lambda or a file-local type across a co_await is reported,
  # though every .cpp is still compiled once. Lambdas never have linkage, so no rename helps;
  # the warning is off here, and test programs, which include the same headers, keep it.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

function(dorv_unity_batch_size target)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources files)
  math(EXPR units "(${files} + ${DORV_UNITY_BATCH} - 1) / ${DORV_UNITY_BATCH}")
  if(units EQUAL 0)
    return()
  endif()
  math(EXPR batch "(${files} + ${units} - 1) / ${units}")
  set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${batch})
endfunction()

# dorv_library(<name> SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# Makes the static library dorv_<name>; headers are included as "<dir>/<file>.h" from src/.
function(dorv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(dorv_${name} STATIC ${ARG_SOURCES})
  dorv_unity_build(dorv_${name})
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
  dorv_unity_build(${name})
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
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests
    ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  dorv_warnings(bench_${name})
endfunction()
