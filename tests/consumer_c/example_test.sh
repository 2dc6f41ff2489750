#!/usr/bin/env bash
# zqv(3)'s EXAMPLE as a user builds it: example.c holds it word for word, and
# a file that it encrypts under a password with blanks in it is one that
# quillseal -p opens with the same password.
# Usage: example_test.sh EXAMPLE_BINARY QUILLSEAL ZQV_3 EXAMPLE_C
set -euo pipefail
example=$1 quillseal=$2 manpage=$3 source=$4

# The man page's block between .SH EXAMPLE's .nf and .fi, and the source's
# between its marks, must be the same text.
from_man=$(awk '/^\.SH EXAMPLE/ {ex = 1} ex && /^\.fi/ {exit} ex && on {print} ex && /^\.nf/ {on = 1}' "$manpage")
from_source=$(awk '/^\/\* --- end of the EXAMPLE --- \*\// {exit} on {print} /^\/\* --- zqv\(3\) EXAMPLE --- \*\// {on = 1}' "$source")
if [ -z "$from_man" ] || [ "$from_man" != "$from_source" ]; then
  echo "example.c does not hold zqv(3)'s EXAMPLE:"
  diff <(printf '%s\n' "$from_man") <(printf '%s\n' "$from_source") || true
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 100003 /dev/urandom >"$work/plain"
"$example" "$work/plain" "$work/plain.zqv" "my pass phrase"
"$quillseal" -d -p "my pass phrase" "$work/plain.zqv" - >"$work/back"
cmp "$work/plain" "$work/back"
# A password that strips to nothing is refused, and nothing is written.
if "$example" "$work/plain" "$work/empty.zqv" " " 2>/dev/null; then
  echo "the empty key was taken"
  exit 1
fi
[ ! -e "$work/empty.zqv" ]
echo "zqv(3) EXAMPLE: made a file that quillseal -p opens"
