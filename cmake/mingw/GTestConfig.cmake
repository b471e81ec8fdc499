# GoogleTest for the Windows cross build, compiled from the sources Debian's googletest package
# ships (its project defines the GTest:: targets).
if(NOT TARGET GTest::gtest)
  set(INSTALL_GTEST OFF)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
set(GTest_FOUND TRUE)
