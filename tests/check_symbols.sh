#!/usr/bin/env bash
# Checks that the Debian symbols file lists exactly the names the shared
# library exports: a name added to the library needs its line there, with the
# version it first appears in. Usage: check_symbols.sh <libzqv.so.0> <libzqv0.symbols>
set -euo pipefail
lib=$1 symbols=$2
listed=$(sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' "$symbols" | LC_ALL=C sort)
exported=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print $3}' | LC_ALL=C sort)
if [ "$listed" != "$exported" ]; then
  echo "$(basename "$symbols") and $(basename "$lib") differ (< listed only, > exported only):"
  diff <(printf '%s\n' "$listed") <(printf '%s\n' "$exported") || true
  exit 1
fi
echo "$(basename "$symbols"): the $(printf '%s\n' "$listed" | wc -l) names $(basename "$lib") exports"
