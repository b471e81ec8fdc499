# Boost for the Windows cross build: its headers only, from the header folder of the toolchain.
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${DORV_MINGW_INCLUDE}
    # Asio on Windows: no auto-linking pragmas, and the socket libraries it needs.
    INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
    # Asio (and Boost's own configuration) choose winpthreads or Win32 threads by whether
    # <pthread.h> came before them in the translation unit, and standard headers such as <mutex>
    # bring it. Units that choose differently break the one-definition rule: an io_context
    # destroyed in one never joins the timer thread started in another, and that thread goes on
    # writing into the freed io_context. winpthreads first in every unit makes them all agree.
    INTERFACE_COMPILE_OPTIONS "SHELL:-include pthread.h"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
endif()
set(Boost_FOUND TRUE)
