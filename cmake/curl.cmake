# libcurl for the platform library: by default its own build, from Debian's
# source of the system's libcurl (scripts/fetch-curl-source), with what the
# platform speaks and nothing else: HTTP and HTTPS (OpenSSL, the system's CA
# store and OpenSSL configuration), FTP, proxies, Basic and Digest, IDN host
# names (libidn2, as the system's), and zlib, as the system's has it (a
# body sent in a transfer coding is inflated by the platform itself, see
# platform/internet/transfer_coding.h; libcurl's own decoding is turned
# off). zlib is linked in from its static archive and hidden like libcurl
# itself: no library more is loaded at start-up, and a host's own zlib is
# never interposed. The system's libcurl brings in 24 more
# libraries (LDAP, Kerberos, SSH, RTMP with GnuTLS, HTTP/2, PSL, zlib,
# brotli, zstd) that every process starting the platform loaded and bound,
# two thirds of a short command's time, for protocols and features the
# platform never turns on.
#
# Defines the target molvane-curl. MOLVANE_BUNDLED_CURL=OFF links the
# system's libcurl instead (the sanitizer builds do, so that their programs
# can reach the libcurl the platform uses).
option(MOLVANE_BUNDLED_CURL "Build libcurl into the platform library" ${MOLVANE_OWN_DEFAULT})
set(MOLVANE_CURL_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/_deps/curl/src" CACHE PATH
    "libcurl's source (scripts/fetch-curl-source unpacks it)")

add_library(molvane-curl INTERFACE)
if(NOT MOLVANE_BUNDLED_CURL)
    target_link_libraries(molvane-curl INTERFACE PkgConfig::CURL)
    return()
endif()

if(NOT EXISTS ${MOLVANE_CURL_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "no libcurl source in ${MOLVANE_CURL_SOURCE_DIR}: run scripts/fetch-curl-source "
                        "(scripts/install-deps does), or configure with -DMOLVANE_BUNDLED_CURL=OFF")
endif()

# The source must be the installed libcurl's version, so that a security
# update of the system's libcurl reaches the platform: after an update a plain
# rebuild stops here until the source is fetched again. The installed
# headers are watched, so that an update reconfigures by itself.
find_program(MOLVANE_DPKG_QUERY dpkg-query)
if(MOLVANE_DPKG_QUERY)
    execute_process(COMMAND ${MOLVANE_DPKG_QUERY} -W -f=\${Version} libcurl4-openssl-dev
                    OUTPUT_VARIABLE _mv_curl_installed RESULT_VARIABLE _mv_curl_query
                    ERROR_QUIET)
    file(READ ${MOLVANE_CURL_SOURCE_DIR}/.unpacked _mv_curl_unpacked)
    string(STRIP "${_mv_curl_unpacked}" _mv_curl_unpacked)
    if(_mv_curl_query EQUAL 0 AND NOT _mv_curl_installed STREQUAL _mv_curl_unpacked)
        message(FATAL_ERROR "the libcurl source in ${MOLVANE_CURL_SOURCE_DIR} is ${_mv_curl_unpacked}, "
                            "the installed libcurl is ${_mv_curl_installed}: run scripts/fetch-curl-source "
                            "to refresh it, then build again")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CURL_INCLUDEDIR}/curl/curlver.h ${MOLVANE_CURL_SOURCE_DIR}/.unpacked)
endif()

find_package(OpenSSL REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)

include(ExternalProject)
set(_mv_curl_build ${CMAKE_BINARY_DIR}/curl)
set(_mv_curl_archive ${_mv_curl_build}/lib/libcurl.a)
set(_mv_curl_off
    BUILD_CURL_EXE BUILD_SHARED_LIBS BUILD_TESTING ENABLE_MANUAL PICKY_COMPILER
    ENABLE_UNIX_SOCKETS USE_NGHTTP2 CURL_USE_LIBPSL CURL_USE_LIBSSH2 CURL_USE_LIBSSH CURL_USE_GSSAPI
    CURL_BROTLI CURL_ZSTD)
set(_mv_curl_disabled
    DICT FILE GOPHER IMAP LDAP LDAPS MQTT POP3 RTSP SMB SMTP TELNET TFTP
    ALTSVC HSTS COOKIES DOH MIME NETRC NTLM GETOPTIONS LIBCURL_OPTION)
set(_mv_curl_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
    # It reads what peers send: hardened as Debian builds it.
    "-DCMAKE_C_FLAGS=-fstack-protector-strong -D_FORTIFY_SOURCE=2 -Wformat -Werror=format-security"
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
    -DCURL_HIDDEN_SYMBOLS=ON
    -DCURL_USE_OPENSSL=ON
    -DUSE_LIBIDN2=ON
    -DENABLE_THREADED_RESOLVER=ON
    -DENABLE_IPV6=ON
    -DCURL_ZLIB=ON
    -DZLIB_LIBRARY=${MOLVANE_ZLIB_ARCHIVE}
    -DZLIB_INCLUDE_DIR=${MOLVANE_ZLIB_INCLUDE}
    # The CA store where Debian's libcurl looks, where no CA file is set.
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
    -DCURL_CA_PATH=/etc/ssl/certs)
foreach(o ${_mv_curl_off})
    list(APPEND _mv_curl_args -D${o}=OFF)
endforeach()
foreach(o ${_mv_curl_disabled})
    list(APPEND _mv_curl_args -DCURL_DISABLE_${o}=ON)
endforeach()

ExternalProject_Add(molvane-curl-build
    SOURCE_DIR ${MOLVANE_CURL_SOURCE_DIR}
    BINARY_DIR ${_mv_curl_build}
    CMAKE_ARGS ${_mv_curl_args}
    # The archive is used where it is built, with the source's headers.
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS ${_mv_curl_archive}
    # Its own build decides what is out of date, a newer source included.
    BUILD_ALWAYS ON
    # Its build prints every file; a failure still shows.
    LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

target_include_directories(molvane-curl INTERFACE ${MOLVANE_CURL_SOURCE_DIR}/include)
target_link_libraries(molvane-curl INTERFACE ${_mv_curl_archive} ${MOLVANE_ZLIB_ARCHIVE} Threads::Threads)

# OpenSSL is loaded when TLS is first used, and libidn2 when a host name
# beyond ASCII is first converted, not with the platform (see
# platform/internet/lazy_library.h): libcurl's calls into them, and the
# platform's own into libidn2, go through entry points written from the
# archive, and libcurl's global start leaves TLS out (--wrap) until then. The
# entry points are x86-64's; elsewhere both are linked as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    find_library(MOLVANE_IDN2_LIBRARY NAMES idn2 HINTS ${IDN2_LIBRARY_DIRS} REQUIRED)
    # lib: the library to load; name: its entry points' prefix; also: what
    # the platform's own code calls beside libcurl.
    function(_mv_soname lib out)
        execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump)
        if(NOT dump MATCHES "SONAME +([^ \n]+)")
            message(FATAL_ERROR "no SONAME in ${lib}")
        endif()
        set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endfunction()
    _mv_soname(${OPENSSL_SSL_LIBRARY} _mv_ssl_soname)
    _mv_soname(${MOLVANE_IDN2_LIBRARY} _mv_idn2_soname)
    set(_mv_tls_stubs ${_mv_curl_build}/tls_stubs.c)
    set(_mv_idn_stubs ${_mv_curl_build}/idn_stubs.c)
    add_custom_command(OUTPUT ${_mv_tls_stubs}
        COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${CMAKE_NM} tls ${_mv_curl_archive}
                ${_mv_tls_stubs} ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY}
        DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${_mv_curl_archive} molvane-curl-build
        COMMENT "Writing the entry points into OpenSSL")
    add_custom_command(OUTPUT ${_mv_idn_stubs}
        COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${CMAKE_NM} idn ${_mv_curl_archive}
                ${_mv_idn_stubs} ${MOLVANE_IDN2_LIBRARY} --also idn2_lookup_u8 idn2_free
        DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.py ${_mv_curl_archive} molvane-curl-build
        COMMENT "Writing the entry points into libidn2")
    add_custom_target(molvane-lazy-stubs DEPENDS ${_mv_tls_stubs} ${_mv_idn_stubs})
    target_sources(molvane-curl INTERFACE ${_mv_tls_stubs} ${_mv_idn_stubs})
    target_compile_definitions(molvane-curl INTERFACE MOLVANE_LAZY_LIBRARIES=1
                                                      MOLVANE_SSL_SONAME="${_mv_ssl_soname}"
                                                      MOLVANE_IDN2_SONAME="${_mv_idn2_soname}")
    target_link_options(molvane-curl INTERFACE -Wl,--wrap=Curl_ssl_init)
    target_link_libraries(molvane-curl INTERFACE ${CMAKE_DL_LIBS})
    add_dependencies(molvane-curl molvane-lazy-stubs)
    set(MOLVANE_LAZY_LIBRARIES ON)
else()
    target_link_libraries(molvane-curl INTERFACE OpenSSL::SSL OpenSSL::Crypto PkgConfig::IDN2)
endif()
target_compile_definitions(molvane-curl INTERFACE MOLVANE_BUNDLED_CURL=1)
add_dependencies(molvane-curl molvane-curl-build)
