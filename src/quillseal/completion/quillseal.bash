# bash completion for quillseal. Options are matched regardless of case, as
# the program does; a password (after -p, or attached as -pTEXT) is never
# completed, and after -d the input is offered among the .zqv files.
_quillseal() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local i w names=0 decrypt=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        case ${w,,} in
            -p) ((i + 1 == COMP_CWORD)) && return 0 # the password itself
                ((i++)) ;;
            -d) decrypt=1 ;;
            -e | -s | -overwrite | -p*) ;;
            *) ((names++)) ;;
        esac
    done
    case ${cur,,} in
        -p?*) return 0 ;;
        -*)
            COMPREPLY=($(compgen -W '-e -d -s -overwrite -p' -- "${cur,,}"))
            return 0
            ;;
    esac
    ((names < 2)) || return 0
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    if ((decrypt && names == 0)); then
        COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.[zZ][qQ][vV]' -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}
complete -F _quillseal quillseal
