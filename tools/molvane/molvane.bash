# bash completion for molvane: options (before or after METHOD), the
# methods of Molvane.Conveyor and Molvane.Remote, register/unregister and
# their module, and file names for the arguments; method names in any letter
# case. Needs nothing beyond bash itself: the bash-completion package loads
# it on demand, and without that package `source` this file (from ~/.bashrc).

_molvane()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local options="--progid --events --stored-password --fail --retry --retry-delay
        --connect-timeout --timeout --max-time --atomic --remote-name --create-dirs
        --verbose --quiet --silent --continue --help --version -v -q -s -O -h -C"
    local valued="--progid --retry --retry-delay --connect-timeout --timeout --max-time -C"
    local methods="DownloadFile UploadFile Delete CreateFolder FTPGetFile FTPPutFile
        FTPDeleteFile StorePassword RetrievePassword DeletePassword Info List
        Move Copy MakeFolder RemoveFolder ResumeDownload ListPasswords"
    COMPREPLY=()

    case ${COMP_WORDS[1]} in
    register|unregister)
        if ((COMP_CWORD == 2)); then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -X '!*.so' -- "$cur") $(compgen -d -- "$cur"))
        fi
        return 0
        ;;
    esac

    # What came before: the method, whether -- ended the options, and
    # whether the word before this one wants a value.
    local i word method="" ended="" wantsValue=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        wantsValue=""
        if [[ -z $ended ]]; then
            case $word in
            --) ended=1; continue ;;
            =) continue ;;
            -?*)
                [[ " $valued " == *" $word "* ]] && wantsValue=1
                if [[ -n $wantsValue && ${COMP_WORDS[i + 1]} == "=" ]]; then
                    ((i++))
                fi
                if [[ -n $wantsValue ]] && ((i + 1 < COMP_CWORD)); then
                    ((i++))
                    wantsValue=""
                fi
                continue
                ;;
            esac
        fi
        [[ -z $method ]] && method=$word
    done
    # A value (a ProgID, a number) has nothing to complete.
    [[ -n $wantsValue || $cur == "=" ]] && return 0

    if [[ -z $ended && $cur == -?* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi
    if [[ -z $method ]]; then
        local words=$methods
        ((COMP_CWORD == 1)) && words="$words register unregister"
        # Methods are looked up in any letter case, so they complete so.
        local w lower=${cur,,}
        for w in $words; do
            [[ ${w,,} == "$lower"* ]] && COMPREPLY+=("$w")
        done
        return 0
    fi
    # The arguments: URLs, user names and local files; offer the files.
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}
complete -F _molvane molvane
