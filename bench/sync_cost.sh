#!/usr/bin/env bash
# The cost of putting a named output on storage: wall time of encrypting and
# decrypting 256 MiB and 1 GiB into a named output, for two builds (one that
# does not sync, one that does), in each directory given. After every run
# the time of a `sync` is taken too: the writeback that a build without sync
# leaves to the system.
#
# Usage: bench/sync_cost.sh OLD NEW [RUNS] DIR...
#   OLD, NEW  the two binaries; RUNS  alternating runs of each (default 3)
#   DIR       a scratch directory per file system (e.g. one on ext4, one on a
#             tmpfs); 2 GiB of input and up to 2 GiB of output go there
# Prints one line per run (fs size direction build seconds sync-seconds),
# then the medians.
set -euo pipefail

old=$1 new=$2
shift 2
runs=3
if [[ ${1:-} =~ ^[0-9]+$ ]]; then runs=$1; shift; fi
[[ $# -gt 0 ]] || { echo "usage: $0 OLD NEW [RUNS] DIR..." >&2; exit 1; }
pass=sync-cost-password
secs() { /usr/bin/time -f %e "$@" 2>&1 >/dev/null | tail -1; }

raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
for dir in "$@"; do
    fs=$(df --output=fstype "$dir" | tail -1)
    for mib in 256 1024; do
        plain=$dir/plain$mib ref=$dir/ref$mib.zqv
        [[ -f $plain ]] || head -c $((mib << 20)) /dev/urandom >"$plain"
        rm -f "$ref"
        "$new" -e -p "$pass" "$plain" "$ref" >/dev/null
        for ((r = 0; r < runs; r++)); do
            for build in old new; do
                bin=$old
                [[ $build == new ]] && bin=$new
                rm -f "$dir/out.zqv" "$dir/out.plain"
                sync
                t=$(secs "$bin" -e -p "$pass" "$plain" "$dir/out.zqv")
                echo "$fs $mib enc $build $t $(secs sync)" | tee -a "$raw"
                t=$(secs "$bin" -d -p "$pass" "$ref" "$dir/out.plain")
                echo "$fs $mib dec $build $t $(secs sync)" | tee -a "$raw"
            done
        done
        rm -f "$dir/out.zqv" "$dir/out.plain"
    done
done

echo
echo "fs size dir: old, old+sync, new (medians, seconds)"
sort -k1,1 -k2,2n -k3,3 -k4,4 "$raw" | awk '
    function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] > a[j]; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
        return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    { k = $1 " " $2 " " $3; b = $4; n[k, b]++; t[k, b, n[k, b]] = $5; s[k, b, n[k, b]] = $5 + $6; keys[k] = 1 }
    END {
        for (k in keys) {
            delete x; delete y; delete z
            for (i = 1; i <= n[k, "old"]; i++) { x[i] = t[k, "old", i]; y[i] = s[k, "old", i] }
            for (i = 1; i <= n[k, "new"]; i++) z[i] = t[k, "new", i]
            printf "%s: %.2f, %.2f, %.2f\n", k, median(x, n[k, "old"]), median(y, n[k, "old"]), median(z, n[k, "new"])
        }
    }' | sort
