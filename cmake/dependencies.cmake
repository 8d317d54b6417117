# The system libraries the platform is built on, as imported targets
# (PkgConfig::CURL, PkgConfig::SQLITE3, PkgConfig::SODIUM, PkgConfig::FFI,
# Threads::Threads): for every project that compiles the platform's sources.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(FFI REQUIRED IMPORTED_TARGET libffi)
find_package(Threads REQUIRED)
