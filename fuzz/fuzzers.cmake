# The fuzz build proper, configured by run.sh with clang as a project of its own: it compiles
# only the pure parsers, because clang 14 cannot build our Asio coroutine code under ASan.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)

set(DORV_SRC ${CMAKE_CURRENT_SOURCE_DIR}/../src)
set(FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
set(FUZZ_LIB_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
# The library's own checks too (front() of an empty string, an index past the end), which the
# sanitizers cannot see inside a std::string's storage.
add_compile_definitions(_GLIBCXX_ASSERTIONS BOOST_ENABLE_ASSERT_HANDLER)

# fuzz_<name>: a libFuzzer program from <name>/<name>_fuzzer.cpp and the given sources.
function(dorv_fuzzer name)
  add_executable(fuzz_${name} ${name}/${name}_fuzzer.cpp ${ARGN})
  target_include_directories(fuzz_${name} PRIVATE ${DORV_SRC} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(fuzz_${name} PRIVATE -g -O1 ${FUZZ_FLAGS} -Wall -Wextra -Werror)
  target_link_options(fuzz_${name} PRIVATE ${FUZZ_FLAGS})
  target_link_libraries(fuzz_${name} PRIVATE fmt::fmt)
endfunction()

include(${DORV_SRC}/usbip/parser_sources.cmake)
dorv_fuzzer(usbip ${DORV_USBIP_PARSER_SOURCES} ${DORV_USBIP_PARSER_BASE_SOURCES})

# The other parsers of outside bytes, built once for all the fuzzers below. Every file here
# must stay free of coroutines and I/O.
add_library(fuzz_parsers STATIC
  ${DORV_SRC}/base/boost_assert.cpp
  ${DORV_SRC}/agent/files/file_errors.cpp
  ${DORV_SRC}/agent/files/remote_path.cpp
  ${DORV_SRC}/agent/lan/hello_line.cpp
  ${DORV_SRC}/agent/mdns/mdns_wire.cpp
  ${DORV_SRC}/agent/relays/relay_offer.cpp
  ${DORV_SRC}/agent/tools/tool_output.cpp
  ${DORV_SRC}/agent/tools/usbipd_state.cpp
  ${DORV_SRC}/base/bytes.cpp
  ${DORV_SRC}/base/crypto.cpp
  ${DORV_SRC}/base/error.cpp
  ${DORV_SRC}/base/json.cpp
  ${DORV_SRC}/base/sddl.cpp
  ${DORV_SRC}/base/strings.cpp
  ${DORV_SRC}/base/text_fold.cpp
  ${DORV_SRC}/base/url.cpp
  ${DORV_SRC}/compstate/components_file.cpp
  ${DORV_SRC}/e2e/aead.cpp
  ${DORV_SRC}/e2e/record.cpp
  ${DORV_SRC}/net/http_answer.cpp
  ${DORV_SRC}/net/proxy.cpp
  ${DORV_SRC}/net/server/ws_frame.cpp
  ${DORV_SRC}/platform/sim/code_page.cpp
  ${DORV_SRC}/platform/win_errors.cpp
  ${DORV_SRC}/proto/build_identity.cpp
  ${DORV_SRC}/proto/codec.cpp
  ${DORV_SRC}/proto/device_ids.cpp
  ${DORV_SRC}/proto/manifest.cpp
  ${DORV_SRC}/proto/servers.cpp)
target_include_directories(fuzz_parsers PUBLIC ${DORV_SRC})
target_compile_options(fuzz_parsers PRIVATE -g -O1 ${FUZZ_LIB_FLAGS} -Wall -Wextra -Werror)
target_link_libraries(fuzz_parsers PUBLIC fmt::fmt OpenSSL::Crypto nlohmann_json::nlohmann_json)
include(${DORV_SRC}/../cmake/release_label.cmake)
target_compile_definitions(fuzz_parsers PRIVATE DORV_RELEASE_LABEL="${DORV_RELEASE_LABEL}"
  DORV_VERSION="0.0.0" DORV_RELEASE_KEY="")

foreach(name e2e_record file_lines http_answer json lan_hello mdns proto sddl state_files tool_output url ws_client
    ws_frame)
  dorv_fuzzer(${name})
  target_link_libraries(fuzz_${name} PRIVATE fuzz_parsers)
endforeach()

# The package ZIP reader, over Debian's minizip.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
dorv_fuzzer(zip ${DORV_SRC}/agent/components/unzip.cpp ${DORV_SRC}/agent/components/zip_archive_posix.cpp
  ${DORV_SRC}/base/paths.cpp)
target_link_libraries(fuzz_zip PRIVATE fuzz_parsers PkgConfig::MINIZIP)

# fuzz_seeds <corpus folder>: writes the seeds of the fuzzers above from the project's encoders.
add_executable(fuzz_seeds seeds/make_seeds.cpp)
target_include_directories(fuzz_seeds PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(fuzz_seeds PRIVATE -g ${FUZZ_LIB_FLAGS} -Wall -Wextra -Werror)
target_link_options(fuzz_seeds PRIVATE -fsanitize=address,undefined)
target_link_libraries(fuzz_seeds PRIVATE fuzz_parsers)
