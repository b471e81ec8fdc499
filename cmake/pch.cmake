# Precompiled headers: the standard, Boost.Asio, fmt and nlohmann headers that nearly every unit
# reads are parsed once per build instead of once per unit. One header set is built for the
# program code and one (the same plus GoogleTest) for the tests; every target reuses one of them,
# which works because all targets share their code-generation flags.

set(DORV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <string> <string_view> <thread> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/io_context.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
if(WIN32)
  # Every unit must see winpthreads before Boost (cmake/mingw/BoostConfig.cmake), and nothing
  # may come before a precompiled header: so it comes first inside.
  list(PREPEND DORV_PCH_HEADERS <pthread.h>)
endif()

# A small object library that only builds one header set.
function(dorv_pch_host name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_host.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  dorv_warnings(${name})
endfunction()

if(DORV_PCH)
  set(dorv_pch_deps Boost::headers fmt::fmt nlohmann_json::nlohmann_json Threads::Threads)
  dorv_pch_host(dorv_pch_program HEADERS ${DORV_PCH_HEADERS} DEPS ${dorv_pch_deps})
  if(TARGET GTest::gtest)
    dorv_pch_host(dorv_pch_test
      HEADERS ${DORV_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>
      DEPS ${dorv_pch_deps} GTest::gmock GTest::gtest)
  endif()
endif()

# dorv_use_pch(<target> [TEST]): compiles <target> against the program or the test header set.
function(dorv_use_pch target)
  cmake_parse_arguments(ARG "TEST" "" "" ${ARGN})
  if(NOT DORV_PCH)
    return()
  endif()
  if(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM dorv_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM dorv_pch_program)
  endif()
endfunction()
