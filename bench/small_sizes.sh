#!/usr/bin/env bash
# Whole-process decryption time of two builds, input size by size, to check
# that no size got slower: by name and from a pipe, output to /dev/null. The
# builds alternate run by run; medians of RUNS runs.
#
# Usage: bench/small_sizes.sh OLD NEW [RUNS]
#   OLD, NEW   the two quillseal binaries (e.g. main's build and this one's)
#   RUNS       runs of each build and size (default 41)
# Sizes in KiB: $SIZES (default below); $HOW picks by_name and/or piped.
# Temporary files go under $TMPDIR.
set -euo pipefail

old=${1:?OLD binary} new=${2:?NEW binary} runs=${3:-41}
sizes=${SIZES:-64 256 448 512 576 768 1024 2048 3072 4096 5120 8192}
pass=quillseal-bench!
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qs-small.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Microseconds between two $EPOCHREALTIME readings (no process started).
usec() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%d", (b - a) * 1e6}'; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

by_name() { "$1" -d -p "$pass" "$tmp/in.zqv" - >/dev/null; }
piped() { cat "$tmp/in.zqv" | "$1" -d -p "$pass" - - >/dev/null; }

for how in ${HOW:-by_name piped}; do
    echo "$how (median of $runs runs, microseconds):"
    for kib in $sizes; do
        head -c $((kib * 1024 - 8)) /dev/urandom >"$tmp/in"
        "$old" -e -p "$pass" "$tmp/in" - >"$tmp/in.zqv" 2>/dev/null
        a=() b=()
        for ((i = 0; i < runs; i++)); do
            t0=$EPOCHREALTIME
            "$how" "$old"
            t1=$EPOCHREALTIME
            "$how" "$new"
            t2=$EPOCHREALTIME
            a+=("$(usec "$t0" "$t1")")
            b+=("$(usec "$t1" "$t2")")
        done
        awk -v k="$kib" -v a="$(median "${a[@]}")" -v b="$(median "${b[@]}")" 'BEGIN {
            printf "  %6d KiB   old %7d   new %7d   new/old %.3f\n", k, a, b, b / a}'
    done
done
