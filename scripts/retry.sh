# retry COMMAND...: a mirror that stumbles once should not fail the whole
# run: three tries, 10 and 20 s apart. Sourced by the scripts that fetch.
retry() {
    local try
    for try in 1 2 3; do
        "$@" && return 0
        echo "$(basename "$0"): '$*' failed (try $try of 3)" >&2
        sleep $((try * 10))
    done
    return 1
}
