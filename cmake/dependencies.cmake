# The system libraries the platform layer is built on, for every project that
# compiles it (the main build and the fuzz targets).
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
find_package(Threads REQUIRED)
