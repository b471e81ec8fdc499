# The fuzz build proper, configured by run.sh with clang as a project of its own: it compiles
# only the pure parsers, because clang 14 cannot build our Asio coroutine code under ASan.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

find_package(fmt REQUIRED)

set(DORV_SRC ${CMAKE_CURRENT_SOURCE_DIR}/../src)
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)

# fuzz_<name>: a libFuzzer program from <name>/<name>_fuzzer.cpp and the given sources.
function(dorv_fuzzer name)
  add_executable(fuzz_${name} ${name}/${name}_fuzzer.cpp ${ARGN})
  target_include_directories(fuzz_${name} PRIVATE ${DORV_SRC})
  target_compile_options(fuzz_${name} PRIVATE -g -O1 ${FUZZ_FLAGS} -Wall -Wextra -Werror)
  target_link_options(fuzz_${name} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE fmt::fmt)
endfunction()

include(${DORV_SRC}/usbip/parser_sources.cmake)
dorv_fuzzer(usbip ${DORV_USBIP_PARSER_SOURCES} ${DORV_USBIP_PARSER_BASE_SOURCES})
