#!/bin/bash
# An install into a temporary prefix, then what a user does with it: register
# the installed module, build the README's C++ sample against the installed
# headers with pkg-config and with the CMake package, run it against a real
# Apache, use the installed Python package, and install the Python package
# with pip into a virtual environment. Nothing here uses the source or build
# tree except to install from it.
set -euo pipefail
src=${MOLVANE_SOURCE_DIR:?}
build=${MOLVANE_BINARY_DIR:?}
python3=/usr/bin/python3
apache=$src/tests/servers/http/apache.py
tmp=$(mktemp -d /tmp/molvane-install-XXXXXX)
# Apache drops root: it must be able to walk down to its files.
chmod 755 "$tmp"
stop_apache() { [ ! -f "$tmp/apache/httpd.pid" ] || env -u LD_PRELOAD "$python3" "$apache" stop --dir "$tmp/apache" >/dev/null 2>&1 || true; }
trap 'stop_apache; rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
export MOLVANE_PLATFORM_ROOT=$tmp/root
unset LD_LIBRARY_PATH PKG_CONFIG_PATH PYTHONPATH http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy
version=$(head -n 1 "$src/VERSION")

fail() { echo "FAIL: $*" >&2; exit 1; }
# expect CODE STDOUT STDERR -- COMMAND...: runs it and compares all three.
expect() {
    local code=$1 out=$2 err=$3; shift 4
    local got_code=0
    "$@" >"$tmp/out" 2>"$tmp/err" || got_code=$?
    [ "$got_code" = "$code" ] || fail "$*: exit $got_code, not $code; stderr: $(cat "$tmp/err")"
    [ "$(cat "$tmp/out")" = "$out" ] || fail "$*: stdout '$(cat "$tmp/out")', not '$out'"
    [ "$(cat "$tmp/err")" = "$err" ] || fail "$*: stderr '$(cat "$tmp/err")', not '$err'"
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install"; }

pc=$(find "$prefix" -name molvane.pc)
[ -n "$pc" ] || fail "no molvane.pc"
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir molvane)
includedir=$(pkg-config --variable=includedir molvane)
[ "$(pkg-config --variable=prefix molvane)" = "$prefix" ] || fail "pkg-config prefix"
pythondir=$(dirname "$(dirname "$(find "$prefix" -path '*/dist-packages/molvane/__init__.py')")")
for f in "$prefix/bin/molvane" "$prefix/lib/molvane/Molvane.so" "$libdir/libmolvane-platform.so.1" \
         "$includedir/molvane/molvane.h" "$includedir/molvane/client.hpp" \
         "$includedir/molvane/platform/oleauto.h" \
         "$libdir/cmake/Molvane/MolvaneConfig.cmake" \
         "$pythondir/molvane/__init__.py" "$pythondir/molvane/_version.py"; do
    [ -e "$f" ] || fail "not installed: $f"
done
# Installed with the default prefix, the package is where the system's
# python3 imports local packages from.
"$python3" -c 'import site, sys; sys.exit(sys.argv[1] not in site.getsitepackages())' \
    "/usr/local/${pythondir#"$prefix"/}" || fail "python3 does not import from /usr/local/${pythondir#"$prefix"/}"

# One version: the file VERSION, the tool, pkg-config, the CMake package
# (below) and the Python package (below).
[ "$("$prefix/bin/molvane" --version)" = "molvane $version" ] || fail "molvane --version"
[ "$(pkg-config --modversion molvane)" = "$version" ] || fail "pkg-config --modversion"

# The include path is the prefix's include/ alone: the platform headers
# under molvane/platform/ are reached from the public ones, and no folder of
# generic names (types.h, com.h ...) stands on a client's path.
[ "$(pkg-config --cflags molvane | xargs)" = "-I$includedir" ] || fail "Cflags: $(pkg-config --cflags molvane)"
[ ! -e "$includedir/platform" ] || fail "a generic platform/ folder on the include path"
for header in $(cd "$includedir" && find molvane -name '*.h' -o -name '*.hpp' | sort); do
    printf '#include <%s>\n' "$header" >"$tmp/one.cpp"
    # shellcheck disable=SC2046
    c++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only $(pkg-config --cflags molvane) "$tmp/one.cpp" \
        2>"$tmp/one.err" || fail "<$header> alone: $(cat "$tmp/one.err")"
done
printf '#include <platform/types.h>\n' >"$tmp/generic.cpp"
# shellcheck disable=SC2046
! c++ -std=c++20 -fsyntax-only $(pkg-config --cflags molvane) "$tmp/generic.cpp" 2>/dev/null \
    || fail "<platform/types.h> is found through the installed include path"

# The manual page and the bash completion, where man and bash-completion look.
page=$prefix/share/man/man1/molvane.1
completion=$prefix/share/bash-completion/completions/molvane
[ -f "$page" ] || fail "not installed: $page"
[ -f "$completion" ] || fail "not installed: $completion"
[ "$(man -w -M "$prefix/share/man" molvane)" = "$page" ] || fail "man does not find molvane.1"
groff -man -Tutf8 -ww -z "$page" 2>"$tmp/groff.err" || fail "groff: $(cat "$tmp/groff.err")"
[ ! -s "$tmp/groff.err" ] || fail "the manual page has warnings: $(cat "$tmp/groff.err")"
MANWIDTH=80 man -l "$page" >"$tmp/page.txt" 2>&1 || fail "man -l: $(cat "$tmp/page.txt")"
grep -q "molvane $("$prefix/bin/molvane" --version | cut -d' ' -f2)" "$tmp/page.txt" \
    || fail "the manual page does not carry the version"
for option in --fail --retry --retry-delay --connect-timeout --timeout --verbose --quiet; do
    grep -q -- "$option" "$tmp/page.txt" || fail "the manual page lacks $option"
done
# complete WORD...: what the installed completion offers for the last word.
complete_words() {
    bash --norc --noprofile -c 'source "$1"; shift; complete -p molvane >/dev/null || exit 9
        COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _molvane; echo "${COMPREPLY[*]}"' \
        _ "$completion" "$@"
}
[ "$(complete_words molvane Down)" = "DownloadFile" ] || fail "completion of a method"
[ "$(complete_words molvane FTP)" = "FTPGetFile FTPPutFile FTPDeleteFile" ] || fail "completion of methods"
[ "$(complete_words molvane unr)" = "unregister" ] || fail "completion of unregister"
[ "$(complete_words molvane downloadf)" = "DownloadFile" ] || fail "completion of a method in another letter case"
[ "$(complete_words molvane --retry-d)" = "--retry-delay" ] || fail "completion of an option"
[ "$(complete_words molvane DownloadFile --ti)" = "--timeout" ] || fail "an option after METHOD"
[ "$(complete_words molvane --retry 3 Upl)" = "UploadFile" ] || fail "a method after an option's value"
[ "$(complete_words molvane Del)" = "Delete DeletePassword" ] || fail "completion of Remote's methods too"
[ -z "$(complete_words molvane --timeout '')" ] || fail "an option's value is no method"
[ "$(complete_words molvane register "$prefix/lib/molvane/Molv")" = "$prefix/lib/molvane/Molvane.so" ] \
    || fail "completion of the module"

# The installed tool finds its library by itself and registers the installed
# module into a fresh machine state.
expect 1 "" "molvane: no class is registered as Molvane.Conveyor: the state root $MOLVANE_PLATFORM_ROOT does not exist
molvane: register its module with 'molvane register MODULE', or set MOLVANE_PLATFORM_ROOT to the state root it was registered in" -- \
    "$prefix/bin/molvane" Delete ""
# Without MODULE: the module installed beside the command.
expect 0 "" "" -- "$prefix/bin/molvane" register
expect 1 "" "The url parameter must be specified." -- "$prefix/bin/molvane" Delete ""

# The README's sample, copied out of the tree, built with pkg-config.
flags=()
if [ -n "${MOLVANE_SANITIZE:-}" ]; then flags=("-fsanitize=$MOLVANE_SANITIZE"); fi
cp "$src/docs/samples/download.cpp" "$tmp/download.cpp"
# shellcheck disable=SC2046
c++ -std=c++20 -Wall -Wextra -Werror "${flags[@]}" "$tmp/download.cpp" \
    $(pkg-config --cflags --libs molvane) -o "$tmp/download-pc"
case "$(pkg-config --cflags molvane)" in *"$src"*|*"$build"*) fail "Cflags name the tree";; esac

# The same with CMake's package.
mkdir "$tmp/consumer"
cat >"$tmp/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Molvane ${VERSION} EXACT REQUIRED)
add_executable(download-cmake ../download.cpp)
target_link_libraries(download-cmake PRIVATE Molvane::Molvane)
file(WRITE ${CMAKE_BINARY_DIR}/module.txt "${Molvane_MODULE}")
get_target_property(sdk Molvane::Molvane INTERFACE_INCLUDE_DIRECTORIES)
get_target_property(platform Molvane::platform INTERFACE_INCLUDE_DIRECTORIES)
file(WRITE ${CMAKE_BINARY_DIR}/includes.txt "${sdk};${platform}")
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DVERSION="$version" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$tmp/cmake.log" \
    || { cat "$tmp/cmake.log"; fail "consumer configure"; }
cmake --build "$tmp/consumer/build" >"$tmp/cmake.log" || { cat "$tmp/cmake.log"; fail "consumer build"; }
[ "$(cat "$tmp/consumer/build/module.txt")" = "$prefix/lib/molvane/Molvane.so" ] || fail "Molvane_MODULE"
[ "$(tr ';' '\n' <"$tmp/consumer/build/includes.txt" | sort -u)" = "$includedir" ] \
    || fail "the CMake package's include path: $(cat "$tmp/consumer/build/includes.txt")"

# Both run against the installed library and module and a real Apache: a
# download with its events, and a failure with the component's text.
env -u LD_PRELOAD "$python3" "$apache" start --dir "$tmp/apache" >"$tmp/apache.keys" \
    || fail "apache did not start"
server=http://127.0.0.1:$(sed -n 's/^http=//p' "$tmp/apache.keys")
docroot=$(sed -n 's/^docroot=//p' "$tmp/apache.keys")
head -c 12345 /dev/urandom >"$docroot/payload.bin"
chmod 644 "$docroot/payload.bin"
for program in "$tmp/download-pc" "$tmp/consumer/build/download-cmake"; do
    expect 0 $'OnProgress 1 0 0\nOnProgress 2 0 0\nOnProgress 3 12345 0\nOnProgress 3 12345 10240\nOnProgress 4 12345 12345\nHTTP status 200' "" -- \
        env LD_LIBRARY_PATH="$libdir" "$program" "$server/payload.bin" "$tmp/copy.bin"
    cmp "$docroot/payload.bin" "$tmp/copy.bin" || fail "$program: the copy differs"
    rm "$tmp/copy.bin"
    expect 1 $'OnProgress 1 0 0\nOnProgress 2 0 0' \
        "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT" -- \
        env LD_LIBRARY_PATH="$libdir" "$program" http://127.0.0.1:1/x "$tmp/x"
done

# A Python program that downloads and names a method's signature.
python_check='
import inspect, sys, molvane
c = molvane.Dispatch("Molvane.Conveyor")
print(molvane.__version__, c.DownloadFile(url=sys.argv[1], localPathname=sys.argv[2]))
print(inspect.signature(c.RetrievePassword))
try:
    c.Delete("")
except molvane.ComError as e:
    print(e.description)
print(molvane.ComError(0x8002000E))
'
python_expected="$version 200
(url: str, userName: str) -> str
The url parameter must be specified.
DISP_E_BADPARAMCOUNT: wrong number of arguments"
python_env=(LD_PRELOAD="${MOLVANE_PYTHON_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0)

# The installed Python package, with its note of the installed library.
expect 0 "$python_expected" "" -- env PYTHONPATH="$pythondir" "${python_env[@]}" \
    "$python3" -c "$python_check" "$server/payload.bin" "$tmp/copy.bin"
cmp "$docroot/payload.bin" "$tmp/copy.bin" && rm "$tmp/copy.bin"
grep -qx "PLATFORM_LIBRARY = \"$libdir/libmolvane-platform.so.1\"" "$pythondir/molvane/_location.py" \
    || fail "_location.py"

# pip install from a checkout (a copy, so that the build leaves the tree as
# it was) into a virtual environment, offline. That copy finds the platform
# library through the dynamic loader.
mkdir -p "$tmp/checkout/tools"
cp "$src/VERSION" "$tmp/checkout/"
cp -r "$src/tools/python" "$src/tools/result_codes.txt" "$tmp/checkout/tools/"
"$python3" -m venv --system-site-packages "$tmp/venv" || fail "python3 -m venv"
"$tmp/venv/bin/python" -m pip install --quiet --no-build-isolation --no-index "$tmp/checkout/tools/python" \
    >"$tmp/pip.log" 2>&1 || fail "pip install: $(cat "$tmp/pip.log")"
site=$("$tmp/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
[ -f "$site/molvane/_version.py" ] || fail "pip did not install molvane into $site"
expect 0 "$python_expected" "" -- env LD_LIBRARY_PATH="$libdir" "${python_env[@]}" \
    "$tmp/venv/bin/python" -c "$python_check" "$server/payload.bin" "$tmp/copy.bin"
cmp "$docroot/payload.bin" "$tmp/copy.bin" && rm "$tmp/copy.bin"
# Where the loader does not search (no ldconfig run), the prefix is enough.
expect 0 "$python_expected" "" -- env MOLVANE_PREFIX="$prefix" "${python_env[@]}" \
    "$tmp/venv/bin/python" -c "$python_check" "$server/payload.bin" "$tmp/copy.bin"
cmp "$docroot/payload.bin" "$tmp/copy.bin" && rm "$tmp/copy.bin"
"$tmp/venv/bin/python" -m pip uninstall --quiet --yes molvane >/dev/null 2>&1 || fail "pip uninstall"
[ ! -e "$site/molvane" ] || fail "pip uninstall left $site/molvane"
stop_apache

expect 0 "" "" -- "$prefix/bin/molvane" unregister "$prefix/lib/molvane/Molvane.so"
"$prefix/bin/molvane" Delete "" 2>/dev/null && fail "still registered"

# Staged installs (DESTDIR) write the final prefix into the files.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/molvane >/dev/null
grep -qx "prefix=/opt/molvane" "$tmp/stage/opt/molvane/${libdir#"$prefix"/}/pkgconfig/molvane.pc" \
    || fail "staged molvane.pc"
grep -q '"/opt/molvane/' "$tmp/stage/opt/molvane/${pythondir#"$prefix"/}/molvane/_location.py" \
    || fail "staged _location.py"
echo "install test passed"
