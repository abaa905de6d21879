# bash completion for kelhash: its options, then files (any file can be
# hashed, so none are filtered out).
_kelhash() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    case $prev in
        --name)
            return ;;
        --files-from)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        --jobs)
            COMPREPLY=($(compgen -W '1 2 4 8 16 32' -- "$cur"))
            return ;;
        --timeout)
            COMPREPLY=($(compgen -W '5 10 30 60 120' -- "$cur"))
            return ;;
        --deadline)
            COMPREPLY=($(compgen -W '0 60 300 600' -- "$cur"))
            return ;;
    esac
    # After "--" every argument is an operand.
    local i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
        fi
    done
    if [[ $cur == -?* ]]; then
        COMPREPLY=($(compgen -W '--opensubtitles --shooter --md5 --name --json
                                 -r --recursive --files-from -0 --null --jobs
                                 --progress --no-progress --timeout --deadline
                                 -h --help --version --' -- "$cur"))
        return
    fi
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
}
complete -F _kelhash kelhash
