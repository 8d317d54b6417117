#!/bin/bash
# An install into a temporary prefix, then what a user does with it: register
# the installed module, build the README's C++ sample against the installed
# headers with pkg-config and with the CMake package, run it, and use the
# installed Python package. Nothing here uses the source or build tree
# except to install from it.
set -euo pipefail
src=${MOLVANE_SOURCE_DIR:?}
build=${MOLVANE_BINARY_DIR:?}
tmp=$(mktemp -d /tmp/molvane-install-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
export MOLVANE_PLATFORM_ROOT=$tmp/root
unset LD_LIBRARY_PATH PKG_CONFIG_PATH http_proxy https_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY all_proxy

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
for f in "$prefix/bin/molvane" "$prefix/lib/molvane/Molvane.so" "$libdir/libmolvane-platform.so.1" \
         "$includedir/molvane/molvane.h" "$includedir/molvane/platform/oleauto.h" \
         "$libdir/cmake/Molvane/MolvaneConfig.cmake" \
         "$prefix/lib/python3/dist-packages/molvane/__init__.py"; do
    [ -e "$f" ] || fail "not installed: $f"
done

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
[ "$(complete_words molvane --retry-d)" = "--retry-delay" ] || fail "completion of an option"
[ "$(complete_words molvane DownloadFile --ti)" = "--timeout" ] || fail "an option after METHOD"
[ "$(complete_words molvane --retry 3 Del)" = "Delete" ] || fail "a method after an option's value"
[ -z "$(complete_words molvane --timeout '')" ] || fail "an option's value is no method"
[ "$(complete_words molvane register "$prefix/lib/molvane/Molv")" = "$prefix/lib/molvane/Molvane.so" ] \
    || fail "completion of the module"

# The installed tool finds its library by itself and registers the installed
# module into a fresh machine state.
expect 1 "" "molvane: no class is registered as Molvane.Conveyor: the state root $MOLVANE_PLATFORM_ROOT does not exist
molvane: register its module with 'molvane register MODULE', or set MOLVANE_PLATFORM_ROOT to the state root it was registered in" -- \
    "$prefix/bin/molvane" Delete ""
expect 0 "" "" -- "$prefix/bin/molvane" register "$prefix/lib/molvane/Molvane.so"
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
find_package(Molvane 1.1 REQUIRED)
add_executable(download-cmake ../download.cpp)
target_link_libraries(download-cmake PRIVATE Molvane::Molvane)
file(WRITE ${CMAKE_BINARY_DIR}/module.txt "${Molvane_MODULE}")
CMAKE
cmake -S "$tmp/consumer" -B "$tmp/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" >"$tmp/cmake.log" \
    || { cat "$tmp/cmake.log"; fail "consumer configure"; }
cmake --build "$tmp/consumer/build" >"$tmp/cmake.log" || { cat "$tmp/cmake.log"; fail "consumer build"; }
[ "$(cat "$tmp/consumer/build/module.txt")" = "$prefix/lib/molvane/Molvane.so" ] || fail "Molvane_MODULE"

# Both run against the installed library and module: an unreachable port on
# loopback shows the events before the failure and the component's text.
for program in "$tmp/download-pc" "$tmp/consumer/build/download-cmake"; do
    expect 1 $'OnProgress 1 0 0\nOnProgress 2 0 0' \
        "HttpSendRequest failed: error code ERROR_INTERNET_CANNOT_CONNECT" -- \
        env LD_LIBRARY_PATH="$libdir" "$program" http://127.0.0.1:1/x "$tmp/x"
done

# The installed Python package, with its note of the installed library.
expect 0 "$libdir/libmolvane-platform.so.1
The url parameter must be specified." "" -- \
    env PYTHONPATH="$prefix/lib/python3/dist-packages" LD_PRELOAD="${MOLVANE_PYTHON_PRELOAD:-}" \
    ASAN_OPTIONS=detect_leaks=0 /usr/bin/python3 -c '
import molvane
print(molvane._lib._name)
try:
    molvane.Dispatch("Molvane.Conveyor").Delete("")
except molvane.ComError as e:
    print(e.description)
'

expect 0 "" "" -- "$prefix/bin/molvane" unregister "$prefix/lib/molvane/Molvane.so"
"$prefix/bin/molvane" Delete "" 2>/dev/null && fail "still registered"

# Staged installs (DESTDIR) write the final prefix into the files.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /opt/molvane >/dev/null
grep -qx "prefix=/opt/molvane" "$tmp/stage/opt/molvane/${libdir#"$prefix"/}/pkgconfig/molvane.pc" \
    || fail "staged molvane.pc"
grep -q '"/opt/molvane/' "$tmp/stage/opt/molvane/lib/python3/dist-packages/molvane/_location.py" \
    || fail "staged _location.py"
echo "install test passed"
