# Boost for the Windows cross build: its headers only, from the header folder of the toolchain.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${DORV_MINGW_INCLUDE}
    # Asio on Windows: no auto-linking pragmas, and the socket libraries it needs.
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
set(Boost_FOUND TRUE)
