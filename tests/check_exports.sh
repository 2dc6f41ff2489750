#!/usr/bin/env bash
# Checks that each library given (libzqv.so*, libzqv.a) defines no global name
# outside its own: the designed names and those starting with zqv_ or ZQV_.
# Prints each library's names. Usage: check_exports.sh <library>...
set -euo pipefail
allowed='^(Blowfish_Init|Blowfish_Encrypt|Blowfish_Decrypt|BlowfishEncryptBuffer|BlowfishDecryptBuffer|BlowfishCBCEncryptBuffer|BlowfishCBCDecryptBuffer|BlowfishCheckKey|BlowfishDeleteKey|BlowfishSelftest|Random32|FileCopy|fsize|bfinit|zqv_.*|ZQV_.*)$'
status=0
for lib in "$@"; do
  case $lib in
    *.so*) names=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print $3}') ;;
    *) names=$(nm --defined-only -g "$lib" | awk 'NF >= 3 {print $3}') ;;
  esac
  if [ -z "$names" ]; then echo "$lib: no names at all"; status=1; continue; fi
  stray=$(printf '%s\n' "$names" | grep -Ev "$allowed" || true)
  if [ -n "$stray" ]; then
    echo "$(basename "$lib") defines names that are not its own:"
    printf '  %s\n' $stray
    status=1
  fi
  echo "$(basename "$lib"): $(printf '%s\n' "$names" | sort | tr '\n' ' ')"
done
exit $status
