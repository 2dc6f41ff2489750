#!/usr/bin/env bash
# CI on Debian's other release architectures, with its cross compilers
# (crossbuild-essential-ARCH) and with clang over them, GoogleTest built for
# each from /usr/src/googletest, and qemu-user-static. All builds run at once,
# each in build-cross/ARCH[-clang] at a build type of its own, warnings as
# errors; each runs the whole test suite (i386 natively, the others under
# qemu-user), the self-test, and round trips with the amd64 program in both
# directions, byte-exact. On i386 (gcc) also a sparse file over 4 GiB is
# encrypted and decrypted by name, byte-exact, and the input-is-output guard
# refuses a file over 2 GiB.
# Usage: tools/cross_ci.sh [AMD64_PROGRAM]   (default build/quillseal)
# CROSS_ARCHS narrows the set, e.g. CROSS_ARCHS="i386 s390x".
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
host_program=$(realpath "${1:-build/quillseal}")
[ -x "$host_program" ] || { echo "no amd64 program at $host_program"; exit 1; }

# Architecture, build type with gcc, build type with clang: each architecture
# at two types, each type on several (Debug and Release natively too, in
# .ci/run).
all="i386:Release:Debug s390x:Release:RelWithDebInfo arm64:Debug:Release
     armel:Release:MinSizeRel armhf:MinSizeRel:Release mips64el:Debug:Release
     ppc64el:RelWithDebInfo:Debug"
archs=${CROSS_ARCHS:-i386 s390x arm64 armel armhf mips64el ppc64el}
jobs=()
for a in $archs; do
  entry=$(printf '%s\n' $all | grep "^$a:") || { echo "unknown architecture $a"; exit 1; }
  IFS=: read -r _ gcc_type clang_type <<<"$entry"
  jobs+=("$a:$gcc_type:gcc" "$a:$clang_type:clang")
done

missing=()
for a in $archs; do dpkg -s "crossbuild-essential-$a" >/dev/null 2>&1 || missing+=("crossbuild-essential-$a"); done
for p in qemu-user-static googletest clang; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null
fi

triplet() { dpkg-architecture -a "$1" -qDEB_HOST_GNU_TYPE 2>/dev/null; }
qemu_cpu() {
  case $1 in
    armel | armhf) echo arm ;; arm64) echo aarch64 ;; ppc64el) echo ppc64le ;; *) echo "$1" ;;
  esac
}
# Each build gets a share of the cores; ninja's default would start all of
# them in every build at once.
share=$(( ($(nproc) + ${#jobs[@]} - 1) / ${#jobs[@]} + 1 ))

job_name() { if [ "$2" = gcc ]; then echo "$1"; else echo "$1-$2"; fi; }

# cmp of two files, and a note of which run differed.
same() { cmp "$1" "$2" >/dev/null || { echo "$3: $1 and $2 differ"; return 1; }; }

# A file round trip with the amd64 program both ways, for three sizes: empty,
# under one block, and several chunks with threads and a partial block; by
# name and through pipes.
round_trips() {
  local arch=$1 program=$2 work=$3 target=("$2") pw="cross $1"
  [ "$arch" = i386 ] || target=(qemu-"$(qemu_cpu "$arch")"-static -L "/usr/$(triplet "$arch")" "$program")
  "${target[@]}" -s -e -p "$pw" /dev/null "$work/null.zqv" | grep -x 'Selftest: succeed.' >/dev/null ||
    { echo "$arch: the self-test does not succeed"; return 1; }
  local n
  for n in 0 13 $(( (5 << 20) + 4567 )); do
    head -c "$n" /dev/urandom >"$work/p$n"
    "$host_program" -e -p "$pw" "$work/p$n" "$work/h$n.zqv" >/dev/null
    "${target[@]}" -d -p "$pw" "$work/h$n.zqv" "$work/h$n.out" >/dev/null
    same "$work/p$n" "$work/h$n.out" "$arch decrypting amd64's file by name"
    "${target[@]}" -d -p "$pw" - - <"$work/h$n.zqv" | cat >"$work/h$n.pipe"
    same "$work/p$n" "$work/h$n.pipe" "$arch decrypting amd64's file from a pipe"
    "${target[@]}" -e -p "$pw" "$work/p$n" "$work/t$n.zqv" >/dev/null
    "$host_program" -d -p "$pw" "$work/t$n.zqv" "$work/t$n.out" >/dev/null
    same "$work/p$n" "$work/t$n.out" "amd64 decrypting $arch's file by name"
    cat "$work/p$n" | "${target[@]}" -e -p "$pw" - - >"$work/t$n.pipe.zqv"
    "$host_program" -d -p "$pw" "$work/t$n.pipe.zqv" - >"$work/t$n.pipe"
    same "$work/p$n" "$work/t$n.pipe" "amd64 decrypting $arch's file from its pipe"
  done
  echo "$arch: self-test, and round trips with amd64 both ways: byte-exact"
}

# i386: a sparse file of 5 GiB with data at both ends and across the 2 and 4
# GiB marks, encrypted and decrypted by name (decrypted onto a pipe to cmp,
# not into a second copy); then a run whose input, over 2 GiB, is also its
# output, refused with the file unchanged.
large_files() {
  local program=$1 work=$2 pw="large file"
  local size=$(( (5 << 30) + 12345 )) off
  truncate -s "$size" "$work/big"
  for off in 0 $(( (2 << 30) - 4000 )) $(( (4 << 30) - 4000 )) $(( size - 8192 )); do
    head -c 8192 /dev/urandom | dd of="$work/big" bs=8192 seek="$off" oflag=seek_bytes conv=notrunc status=none
  done
  "$program" -e -p "$pw" "$work/big" "$work/big.zqv" >/dev/null
  local blocks=$(( (size + 7) / 8 * 8 ))
  [ "$(stat -c %s "$work/big.zqv")" = $(( 8 + 2 * blocks - size )) ] ||
    { echo "i386: the 5 GiB file's encryption has the wrong size"; return 1; }
  "$program" -d -p "$pw" "$work/big.zqv" - | cmp "$work/big" - ||
    { echo "i386: the 5 GiB file does not come back byte-exact"; return 1; }
  rm -f "$work/big.zqv"
  truncate -s $(( (3 << 30) + 5 )) "$work/big3"
  local status=0
  "$program" -e -p "$pw" - - <"$work/big3" >>"$work/big3" 2>"$work/guard.err" || status=$?
  [ "$status" = 1 ] && grep -q '^Error: cannot write standard output: it is the input file ' "$work/guard.err" &&
    [ "$(stat -c %s "$work/big3")" = $(( (3 << 30) + 5 )) ] ||
    { echo "i386: a 3 GiB input that is its own output is not refused (status $status)"; cat "$work/guard.err"; return 1; }
  rm -f "$work/big" "$work/big3"
  echo "i386: 5 GiB encrypted by name and decrypted from its name, byte-exact; a 3 GiB input as its own output refused"
}

# One build: one_arch ARCH TYPE gcc|clang, in build-cross/ARCH or ARCH-clang.
one_arch() {
  local arch=$1 type=$2 cc=$3 dir="$root/build-cross/$(job_name "$1" "$3")"
  local toolchain=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/cross/debian.cmake" -DQUILLSEAL_CROSS_ARCH="$arch")
  # GoogleTest built by the same compiler: a gcc-built one and clang-built
  # tests do not agree on mips64el.
  [ "$cc" = gcc ] || toolchain+=(-DQUILLSEAL_CROSS_CLANG=ON)
  rm -rf "$dir/work"
  mkdir -p "$dir/work"
  if [ ! -f "$dir/gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$dir/gtest-build" -G Ninja "${toolchain[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$dir/gtest" >/dev/null
    cmake --build "$dir/gtest-build" --target install -j "$share" >/dev/null
  fi
  cmake -S "$root" -B "$dir/build" -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE="$type" \
    -DGTest_DIR="$dir/gtest/lib/cmake/GTest" -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_C_FLAGS=-Werror >/dev/null
  cmake --build "$dir/build" -j "$share"
  echo "$arch: built with $cc ($type, warnings as errors)"
  if ! (cd "$dir/build" && ctest -j "$share" --output-on-failure) >"$dir/ctest.log" 2>&1; then
    tail -n 80 "$dir/ctest.log"
    echo "$arch: tests failed"
    return 1
  fi
  # The skipped tests, each with its reason in its name, apart from the round
  # variants for x86 instructions that the processor has not, counted.
  local skipped
  skipped=$(sed -n 's/^.*Test *#[0-9]*: \(.*[^ .]\) *\.\.*\**Skipped.*/\1/p' "$dir/ctest.log")
  echo "$arch: $(grep -E 'tests passed' "$dir/ctest.log");" \
    "$(printf '%s\n' "$skipped" | grep -c '^Variants/' || true) round variants not for this processor"
  printf '%s\n' "$skipped" | { grep -v -e '^Variants/' -e '^$' || true; } | sed -e 's/ *# GetParam.*//' -e 's/^/  skipped: /'
  round_trips "$arch" "$dir/build/quillseal" "$dir/work"
  [ "$arch:$cc" != i386:gcc ] || large_files "$dir/build/quillseal" "$dir/work"
  rm -rf "$dir/work"
}

mkdir -p build-cross
start=$SECONDS
pids=()
for job in "${jobs[@]}"; do
  IFS=: read -r arch type cc <<<"$job"
  one_arch "$arch" "$type" "$cc" >"build-cross/$(job_name "$arch" "$cc").log" 2>&1 &
  pids+=("$!")
done
failed=()
for i in "${!jobs[@]}"; do
  IFS=: read -r arch type cc <<<"${jobs[$i]}"
  name=$(job_name "$arch" "$cc")
  if wait "${pids[$i]}"; then
    grep -E "^($arch:|  skipped:) " "build-cross/$name.log" | sed "s/^$arch:/$name:/" || true
  else
    tail -n 60 "build-cross/$name.log"
    failed+=("$name")
  fi
done
echo "cross jobs: $((SECONDS - start)) s"
if ((${#failed[@]})); then echo "failed: ${failed[*]} (logs in build-cross/ARCH.log)"; exit 1; fi
