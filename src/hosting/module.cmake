# Module settings of Molvane.so: the embedded resources and the export list.
#
# Resources: the files in res/ become one generated C++ source that defines
# the exported table MvModuleResources (see platform/include/platform/module.h):
#   REGISTRY 101  res/Molvane.rgs (line ends normalised to CR LF)
#   REGISTRY 102  res/MolvaneRemote.rgs, the Remote class's script
#   TYPELIB  1    res/Molvane.typelib.json, when present
#   TYPELIB  2    res/MolvaneRemote.typelib.json, the Remote class's library
#   VERSION  1    res/version.json.in, with the project's version
#   STRING   100  the module's name, "Molvane"
#   MANIFEST 2    res/Molvane.manifest
# A file added to res/ changes the folder, which makes CMake run again and
# pick it up.
set(MOLVANE_RES_DIR ${CMAKE_SOURCE_DIR}/res)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MOLVANE_RES_DIR})

# The version data carries the project's version as four numbers.
set(MOLVANE_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(MOLVANE_VERSION_DATA ${CMAKE_CURRENT_BINARY_DIR}/version.json)
configure_file(${MOLVANE_RES_DIR}/version.json.in ${MOLVANE_VERSION_DATA} @ONLY)

# Each entry: TYPE|ID|MODE|FILE, MODE being crlf (text, CR LF line ends) or raw.
set(MOLVANE_RESOURCES
    "REGISTRY|101|crlf|${MOLVANE_RES_DIR}/Molvane.rgs"
    "REGISTRY|102|crlf|${MOLVANE_RES_DIR}/MolvaneRemote.rgs"
    "TYPELIB|2|raw|${MOLVANE_RES_DIR}/MolvaneRemote.typelib.json"
    "VERSION|1|raw|${MOLVANE_VERSION_DATA}"
    "STRING|100|raw|${MOLVANE_RES_DIR}/module_name.txt"
    "MANIFEST|2|raw|${MOLVANE_RES_DIR}/Molvane.manifest"
    "TYPELIB|1|raw|${MOLVANE_RES_DIR}/Molvane.typelib.json")

set(MOLVANE_RESOURCE_FILES "")
foreach(entry ${MOLVANE_RESOURCES})
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 3 file)
    list(APPEND MOLVANE_RESOURCE_FILES ${file})
endforeach()

set(MOLVANE_RESOURCE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/molvane_resources.cpp)
# The list goes to the generator as a file, one entry a line.
set(MOLVANE_RESOURCE_LIST ${CMAKE_CURRENT_BINARY_DIR}/molvane_resources.list)
string(REPLACE ";" "\n" MOLVANE_RESOURCE_LINES "${MOLVANE_RESOURCES}")
file(CONFIGURE OUTPUT ${MOLVANE_RESOURCE_LIST} CONTENT "${MOLVANE_RESOURCE_LINES}\n" @ONLY)
add_custom_command(
    OUTPUT ${MOLVANE_RESOURCE_SOURCE}
    COMMAND ${CMAKE_COMMAND}
        -DRESOURCE_LIST=${MOLVANE_RESOURCE_LIST}
        -DOUTPUT=${MOLVANE_RESOURCE_SOURCE}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/hosting/embed_resources.cmake
    DEPENDS ${MOLVANE_RESOURCE_FILES} ${MOLVANE_RESOURCE_LIST}
            ${CMAKE_CURRENT_SOURCE_DIR}/hosting/embed_resources.cmake
    COMMENT "Embedding Molvane's resources"
    VERBATIM)
target_sources(Molvane PRIVATE ${MOLVANE_RESOURCE_SOURCE})
target_include_directories(Molvane PRIVATE ${CMAKE_SOURCE_DIR}/platform/include)

# Exports: the four Dll* functions and the resource table, nothing else.
set(MOLVANE_EXPORTS ${CMAKE_CURRENT_SOURCE_DIR}/hosting/exports.map)
target_link_options(Molvane PRIVATE
    -Wl,--version-script=${MOLVANE_EXPORTS} -Wl,--no-undefined)
set_property(TARGET Molvane APPEND PROPERTY LINK_DEPENDS ${MOLVANE_EXPORTS})
