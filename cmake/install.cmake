# What `cmake --install` puts under the prefix:
#   bin/molvane                              the script host
#   lib/molvane/Molvane.so                   the module (register it with
#                                            molvane register <that path>)
#   <libdir>/libmolvane-platform.so*         the platform library
#   include/molvane/molvane.h                the public interface
#   include/molvane/client.hpp               the C++ convenience layer for clients
#   include/molvane/platform/*.h             the platform headers they include
#                                            (clients get include/ alone on their
#                                            path: no folder of generic names)
#   <libdir>/pkgconfig/molvane.pc            pkg-config: molvane
#   <libdir>/cmake/Molvane/                  find_package(Molvane): Molvane::Molvane
#   <MOLVANE_INSTALL_PYTHONDIR>/molvane/     the Python client (default: where
#                                            Debian's python3 imports local
#                                            packages from, for /usr/local and /usr)
#   share/man/man1/molvane.1                 the manual page
#   share/bash-completion/completions/molvane  bash completion
# The prefix may be changed at install time (cmake --install --prefix):
# every file that names a path is written then, not at configure time.

set(MOLVANE_INSTALL_MODULEDIR "lib/molvane" CACHE STRING
    "Where Molvane.so is installed, relative to the prefix")
set(Python3_FIND_UNVERSIONED_NAMES FIRST)
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_FOUND)
    set(_mv_pythondir "lib/python${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}/dist-packages")
else()
    set(_mv_pythondir "lib/python3/dist-packages")
endif()
set(MOLVANE_INSTALL_PYTHONDIR "${_mv_pythondir}" CACHE STRING
    "Where the Python package is installed, relative to the prefix")
set(MOLVANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Molvane")

# Installed programs find the platform library beside them, wherever the
# prefix is; a second entry, where needed, is the build tree's layout (the
# same paths serve both: nothing is rewritten at install).
file(RELATIVE_PATH _mv_module_to_lib "/p/${MOLVANE_INSTALL_MODULEDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH _mv_bin_to_lib "/p/${CMAKE_INSTALL_BINDIR}" "/p/${CMAKE_INSTALL_LIBDIR}")
set(_mv_module_rpath "$ORIGIN/${_mv_module_to_lib}")
if(NOT _mv_module_to_lib STREQUAL "")
    list(APPEND _mv_module_rpath "$ORIGIN")
endif()
set(_mv_bin_rpath "$ORIGIN/${_mv_bin_to_lib}")
if(NOT _mv_bin_to_lib STREQUAL "../lib")
    list(APPEND _mv_bin_rpath "$ORIGIN/../lib")
endif()
set_target_properties(Molvane PROPERTIES INSTALL_RPATH "${_mv_module_rpath}")
set_target_properties(molvane-cli PROPERTIES INSTALL_RPATH "${_mv_bin_rpath}")
set_target_properties(molvane-platform PROPERTIES INSTALL_RPATH "")

# One target for clients: the public headers and the platform library.
add_library(molvane-sdk INTERFACE)
set_target_properties(molvane-sdk PROPERTIES EXPORT_NAME Molvane)
target_include_directories(molvane-sdk INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(molvane-sdk INTERFACE molvane-platform)
set_target_properties(molvane-platform PROPERTIES EXPORT_NAME platform)

install(TARGETS molvane-platform molvane-sdk EXPORT MolvaneTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS Molvane LIBRARY DESTINATION ${MOLVANE_INSTALL_MODULEDIR})
install(TARGETS molvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page carries the project's version.
configure_file(${CMAKE_SOURCE_DIR}/tools/molvane/molvane.1.in ${CMAKE_BINARY_DIR}/man/molvane.1 @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/man/molvane.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Where bash-completion looks for a command's completion on demand.
install(FILES ${CMAKE_SOURCE_DIR}/tools/molvane/molvane.bash
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME molvane)

install(FILES ${CMAKE_SOURCE_DIR}/include/molvane/molvane.h ${CMAKE_SOURCE_DIR}/include/molvane/client.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/molvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/include/platform
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/molvane
    FILES_MATCHING PATTERN "*.h")

install(EXPORT MolvaneTargets NAMESPACE Molvane:: DESTINATION ${MOLVANE_INSTALL_CMAKEDIR})
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/MolvaneConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/MolvaneConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/MolvaneConfig.cmake
    INSTALL_DESTINATION ${MOLVANE_INSTALL_CMAKEDIR}
    PATH_VARS MOLVANE_INSTALL_MODULEDIR)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/MolvaneConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/MolvaneConfigVersion.cmake
    DESTINATION ${MOLVANE_INSTALL_CMAKEDIR})

install(FILES ${MOLVANE_PYTHON_SOURCES} ${MOLVANE_PYTHON_VERSION_FILE}
    DESTINATION ${MOLVANE_INSTALL_PYTHONDIR}/molvane)

# Files that name the final prefix: the pkg-config file and the Python
# package's note of the platform library.
install(CODE "
    set(MV_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(MV_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(MV_MODULEDIR \"${MOLVANE_INSTALL_MODULEDIR}\")
    set(MV_PYTHONDIR \"${MOLVANE_INSTALL_PYTHONDIR}\")
    set(MV_VERSION \"${PROJECT_VERSION}\")
    set(MV_PC_IN \"${CMAKE_SOURCE_DIR}/cmake/molvane.pc.in\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/install_generated.cmake\")
")
