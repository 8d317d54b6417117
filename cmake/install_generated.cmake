# Runs at install time, when CMAKE_INSTALL_PREFIX is the final prefix (a
# --prefix given to cmake --install included). DESTDIR stages the files
# without changing the paths written into them.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(stage "$ENV{DESTDIR}${prefix}")

set(pc "${stage}/${MV_LIBDIR}/pkgconfig/molvane.pc")
configure_file("${MV_PC_IN}" "${pc}" @ONLY)
message(STATUS "Installing: ${pc}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${pc}")

set(location "${stage}/${MV_PYTHONDIR}/molvane/_location.py")
file(WRITE "${location}"
    "# Written at install: where this copy finds the platform library.\n"
    "PLATFORM_LIBRARY = \"${prefix}/${MV_LIBDIR}/libmolvane-platform.so.1\"\n")
message(STATUS "Installing: ${location}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${location}")
