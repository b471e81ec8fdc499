# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, static runtime).
# Boost, nlohmann-json and fmt are used header-only through a folder that holds only their
# headers; OpenSSL and minizip are built for mingw by scripts/build-openssl-mingw and
# scripts/build-minizip-mingw; the tests run under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(DORV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DORV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DORV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DORV_MINGW_TRIPLE}-windres)

# The programs carry libgcc, libstdc++ and winpthread inside, so a bare Windows runs them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 is the oldest system the product supports.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -DUNICODE -D_UNICODE")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(DORV_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DORV_SOURCE_DIR}/tests/wine/run-under-wine)

# Compiler checks run in sub-projects that need none of the libraries.
get_property(dorv_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT dorv_in_try_compile)
  set(DORV_MINGW_INCLUDE ${CMAKE_BINARY_DIR}/mingw-include)
  file(MAKE_DIRECTORY ${DORV_MINGW_INCLUDE})
  foreach(dir boost nlohmann fmt)
    file(CREATE_LINK /usr/include/${dir} ${DORV_MINGW_INCLUDE}/${dir} SYMBOLIC)
  endforeach()

  # Each script builds its library from Debian's source once, caches it and prints its prefix.
  foreach(lib openssl minizip)
    execute_process(
      COMMAND ${DORV_SOURCE_DIR}/scripts/build-${lib}-mingw
      OUTPUT_VARIABLE dorv_${lib}_prefix
      OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE dorv_built)
    if(NOT dorv_built EQUAL 0)
      message(FATAL_ERROR "${lib} for mingw is not available (scripts/build-${lib}-mingw failed)")
    endif()
  endforeach()

  # zlib for mingw comes from Debian's libz-mingw-w64-dev.
  set(CMAKE_FIND_ROOT_PATH ${dorv_openssl_prefix} ${dorv_minizip_prefix} /usr/${DORV_MINGW_TRIPLE})
  set(OPENSSL_ROOT_DIR ${dorv_openssl_prefix})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # Stand-ins for the Debian packages' CMake configurations, which would expose all of
  # /usr/include to the cross compiler.
  foreach(package Boost nlohmann_json fmt GTest)
    set(${package}_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw CACHE PATH "" FORCE)
  endforeach()
endif()
