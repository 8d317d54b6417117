# The platform library's sources, for every project that compiles it (the
# main build and the fuzz targets): every .cpp of its service folders.
function(molvane_platform_sources out root)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS
        ${root}/platform/core/*.cpp
        ${root}/platform/com/*.cpp
        ${root}/platform/automation/*.cpp
        ${root}/platform/internet/*.cpp
        ${root}/platform/files/*.cpp
        ${root}/platform/secrets/*.cpp)
    set(${out} ${sources} PARENT_SCOPE)
endfunction()
