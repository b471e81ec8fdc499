# MiniZip::MiniZip, the ZIP reader of the component packages: Debian's libminizip on Linux;
# for the Windows build the static one scripts/build-minizip-mingw makes from Debian's source,
# over the mingw zlib of libz-mingw-w64-dev.
if(WIN32)
  find_path(MINIZIP_INCLUDE_DIR minizip/unzip.h REQUIRED)
  find_library(MINIZIP_LIBRARY NAMES libminizip.a minizip REQUIRED)
  find_library(ZLIB_MINGW_LIBRARY NAMES libz.a z REQUIRED)
  add_library(MiniZip::MiniZip STATIC IMPORTED)
  set_target_properties(MiniZip::MiniZip PROPERTIES
    IMPORTED_LOCATION ${MINIZIP_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${MINIZIP_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES ${ZLIB_MINGW_LIBRARY})
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
  add_library(MiniZip::MiniZip ALIAS PkgConfig::MINIZIP)
endif()
