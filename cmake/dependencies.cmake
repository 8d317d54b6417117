# The system libraries the platform layer is built on, for every project that
# compiles it (the main build and the fuzz targets).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
# Host names are converted to their ASCII form by the platform itself.
pkg_check_modules(MOLVANE_IDN2 REQUIRED IMPORTED_TARGET GLOBAL libidn2)
# WebDAV's multistatus answers are read with expat (internet/multistatus.cpp).
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
# zlib inflates bodies sent in a transfer coding (internet/transfer_coding.cpp),
# linked in from its static archive and kept inside, whichever libcurl is used.
find_library(MOLVANE_ZLIB_ARCHIVE NAMES libz.a REQUIRED)
find_path(MOLVANE_ZLIB_INCLUDE zlib.h REQUIRED)
# The secret store loads libsodium when it is first used (dlopen), by the
# name the dynamic linker knows it by.
find_library(MOLVANE_SODIUM_LIBRARY NAMES sodium HINTS ${SODIUM_LIBRARY_DIRS} REQUIRED)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${MOLVANE_SODIUM_LIBRARY} OUTPUT_VARIABLE MOLVANE_SODIUM_DUMP)
if(NOT MOLVANE_SODIUM_DUMP MATCHES "SONAME +([^ \n]+)")
    message(FATAL_ERROR "no SONAME in ${MOLVANE_SODIUM_LIBRARY}")
endif()
set(MOLVANE_SODIUM_SONAME ${CMAKE_MATCH_1})
find_package(Threads REQUIRED)
