#!/usr/bin/env bash
# Checks that each library given (libzqv.so*, libzqv.a) defines no global name
# outside its own: the designed names and those starting with zqv_ or ZQV_.
# The static library, an archive of the library's objects, may also define its
# internal C++ names, which no C name can clash with: functions named zqv_...
# and members of the Zqv... types, and, as weak definitions that merge with a
# program's own copies, the C++ headers' inline functions (std::...,
# __gnu_cxx::..., placement new) and the compiler's i386 PIC thunks. Prints
# each library's names.
# Usage: check_exports.sh <library>...
set -euo pipefail
allowed='^(Blowfish_Init|Blowfish_Encrypt|Blowfish_Decrypt|BlowfishEncryptBuffer|BlowfishDecryptBuffer|BlowfishCBCEncryptBuffer|BlowfishCBCDecryptBuffer|BlowfishCheckKey|BlowfishDeleteKey|BlowfishSelftest|Random32|FileCopy|fsize|bfinit|zqv_.*|ZQV_.*)$'
# Mangled: _Z<length>zqv_... (a function), _ZN[K]<length>zqv_... or Zqv<Upper>...
# (inside a zqv_ namespace or a Zqv type).
internal='^_Z([0-9]+zqv_|N[KVr]*[0-9]+(zqv_|Zqv[A-Z]))'
weak_runtime='^(_ZN?K?St|_ZNK?9__gnu_cxx|_Zn[wa][jm]Pv$|__x86\.get_pc_thunk\.)'
status=0
for lib in "$@"; do
  case $lib in
    *.so*) kinds=$(nm -D --defined-only "$lib" | awk 'NF >= 3 {print "so", $3}') ;;
    *) kinds=$(nm --defined-only -g "$lib" | awk 'NF >= 3 {print $2, $3}') ;;
  esac
  if [ -z "$kinds" ]; then echo "$lib: no names at all"; status=1; continue; fi
  stray=$(printf '%s\n' "$kinds" | while read -r kind name; do
    [[ $name =~ $allowed ]] && continue
    if [ "$kind" != so ]; then
      [[ $name =~ $internal ]] && continue
      [[ $kind =~ ^[WVu]$ || $name == __x86.get_pc_thunk.* ]] && [[ $name =~ $weak_runtime ]] && continue
    fi
    printf '%s (%s)\n' "$name" "$kind"
  done)
  if [ -n "$stray" ]; then
    echo "$(basename "$lib") defines names that are not its own:"
    printf '%s\n' "$stray" | sed 's/^/  /'
    status=1
  fi
  echo "$(basename "$lib"): $(printf '%s\n' "$kinds" | awk '{print $2}' | sort -u | tr '\n' ' ')"
done
exit $status
