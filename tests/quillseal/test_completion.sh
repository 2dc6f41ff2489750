#!/usr/bin/env bash
# The bash completion, driven as bash drives it: COMP_WORDS and COMP_CWORD
# set, the function called, COMPREPLY compared. Runs in a scratch directory
# of a few files. Usage: test_completion.sh <completion script>
script=$(realpath "$1") || exit 1
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir sub
touch notes.txt notes.txt.zqv OLD.ZQV photo.jpg "two words.zqv"
# shellcheck source=/dev/null
source "$script" || exit 1

failures=0
# check "<expected words, sorted, space-separated>" word... (the last word is
# the one being completed)
check() {
    local expected=$1
    shift
    COMP_WORDS=(quillseal "$@")
    COMP_CWORD=$#
    COMP_LINE="quillseal $*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _quillseal quillseal "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
    got=${got% }
    if [[ $got != "$expected" ]]; then
        echo "FAIL: quillseal $* -> [$got], expected [$expected]"
        ((failures++))
    fi
}

all='OLD.ZQV notes.txt notes.txt.zqv photo.jpg sub two words.zqv'
check "-d -e -overwrite -p -s" -
check "-overwrite" -o
check "-overwrite" -OV
check "-p" -p
check "$all" ''
check "notes.txt notes.txt.zqv" no
check "OLD.ZQV notes.txt.zqv sub two words.zqv" -d ''
check "OLD.ZQV notes.txt.zqv sub two words.zqv" -D -s ''
check "two words.zqv" -d tw
check "notes.txt.zqv" -d no
check "$all" -d notes.txt.zqv ''
check "$all" -e ''
# Never anything for a password, in the next word or attached.
check "" -p ''
check "" -p no
check "" -e -P ''
check "" -pno
check "" -Pnotes
# The password word is no file name, nor a -d.
check "$all" -p -d ''
check "$all" -pdx notes.txt ''
# Two names given: nothing more to complete but options.
check "" notes.txt out ''
check "-s" notes.txt out -s

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "completion cases passed"
