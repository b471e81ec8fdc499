# The USB/IP parsers: no I/O, no coroutines, no Asio. The fuzz build compiles exactly these
# (with the base sources they use) under clang, so they must stay that way.
set(DORV_USBIP_PARSER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gate_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_tally.cpp
  ${CMAKE_CURRENT_LIST_DIR}/request_guard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stream_scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_profile.cpp)
set(DORV_USBIP_PARSER_BASE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../base/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../base/strings.cpp)
