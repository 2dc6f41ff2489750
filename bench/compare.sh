#!/usr/bin/env bash
# Whole-process comparison of quillseal with `openssl enc -bf-cbc` over the same
# data and key: wall time in both directions (median of several alternating
# runs, output to /dev/null; encryption also into a regular file under
# $TMPDIR); decryption on every core, 256 MiB and 1 GiB from the page cache to
# /dev/null and to a regular file, against the same binary on 1, 2, 4 and 8
# cores (taskset), and from a pipe into a pipe; and peak resident memory for
# 1 MiB and 1 GiB, by /usr/bin/time and exactly (the process's smaps_rollup
# sampled while it runs), to /dev/null and into a file (with the writer thread).
#
# Usage: bench/compare.sh [QUILLSEAL] [RUNS]
#   QUILLSEAL  the binary to time (default: build/quillseal of this tree)
#   RUNS       timed runs of each tool and direction (default 7, at least 5)
# Needs openssl with the legacy provider, taskset (util-linux), and GNU time
# at /usr/bin/time for the memory figures (Debian package `time`). Temporary
# files (about 3.5 GiB) go under $TMPDIR; the regular-file output lands there.
set -euo pipefail
shopt -s inherit_errexit

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qs=${1:-$root/build/quillseal}
runs=${2:-7}
size_mib=256

die() { echo "compare.sh: $*" >&2; exit 1; }

[[ -x $qs ]] || die "no quillseal binary at $qs (build it, or pass its path)"
[[ $runs =~ ^[0-9]+$ && $runs -ge 5 ]] || die "RUNS must be a number of at least 5"
command -v openssl >/dev/null || die "openssl not found"

# The password is the raw Blowfish key; openssl takes the same bytes in hex.
pass=quillseal-bench!
key=$(printf %s "$pass" | od -An -tx1 | tr -d ' \n')
ossl=(openssl enc -provider legacy -provider default -bf-cbc -K "$key" -nopad)
printf 'probe..!' | "${ossl[@]}" -iv 0000000000000000 -e >/dev/null 2>&1 ||
    die "openssl enc cannot run Blowfish-CBC (is the legacy provider installed?)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qs-compare.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

echo "CPU:       $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//') ($(nproc) CPUs for this run)"
echo "quillseal: $qs"
echo "openssl:   $(openssl version)"
echo

# --- Data --------------------------------------------------------------------
# A whole number of blocks, so neither tool pads and both do the same work.
head -c $((size_mib << 20)) /dev/urandom >"$tmp/plain"
"$qs" -e -p "$pass" "$tmp/plain" - >"$tmp/data.zqv" 2>"$tmp/qs.err" || die "quillseal -e failed: $(cat "$tmp/qs.err")"
# The head block is the IV under ECB; the body is plain CBC under that IV.
iv=$(head -c 8 "$tmp/data.zqv" | openssl enc -d -provider legacy -provider default -bf-ecb -K "$key" -nopad |
    od -An -tx1 | tr -d ' \n')
tail -c +9 "$tmp/data.zqv" >"$tmp/body"

# Both tools must produce the same bytes before their times mean anything.
"${ossl[@]}" -iv "$iv" -e -in "$tmp/plain" -out "$tmp/check"
cmp -s "$tmp/check" "$tmp/body" || die "openssl's ciphertext differs from quillseal's"
"${ossl[@]}" -iv "$iv" -d -in "$tmp/body" -out "$tmp/check"
cmp -s "$tmp/check" "$tmp/plain" || die "openssl does not decrypt quillseal's body to the plaintext"
"$qs" -d -p "$pass" "$tmp/data.zqv" - >"$tmp/check" 2>"$tmp/qs.err" || die "quillseal -d failed: $(cat "$tmp/qs.err")"
cmp -s "$tmp/check" "$tmp/plain" || die "quillseal does not decrypt its own file to the plaintext"
rm -f "$tmp/check"

# --- Wall time ---------------------------------------------------------------
qs_enc() { "$qs" -e -p "$pass" "$tmp/plain" - >/dev/null 2>>"$tmp/qs.err"; }
qs_dec() { "$qs" -d -p "$pass" "$tmp/data.zqv" - >/dev/null 2>>"$tmp/qs.err"; }
os_enc() { "${ossl[@]}" -iv "$iv" -e -in "$tmp/plain" -out /dev/null; }
os_dec() { "${ossl[@]}" -iv "$iv" -d -in "$tmp/body" -out /dev/null; }
# Into a regular file: each run creates it anew, as a user's run would.
qs_enc_file() { rm -f "$tmp/out"; "$qs" -e -p "$pass" "$tmp/plain" "$tmp/out" >/dev/null 2>>"$tmp/qs.err"; }
os_enc_file() { rm -f "$tmp/out"; "${ossl[@]}" -iv "$iv" -e -in "$tmp/plain" -out "$tmp/out"; }

# Microseconds of wall time of one run.
usec() {
    local t0 t1
    t0=$(date +%s%N)
    "$@"
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

for f in qs_enc os_enc qs_dec os_dec qs_enc_file os_enc_file; do "$f"; done # warm the page cache and the binaries
declare -a t_qs_enc t_os_enc t_qs_dec t_os_dec t_qs_encf t_os_encf
for ((i = 0; i < runs; i++)); do
    # The tools alternate run by run, so a slow spell of the machine hits both.
    t_qs_enc+=("$(usec qs_enc)")
    t_os_enc+=("$(usec os_enc)")
    t_qs_dec+=("$(usec qs_dec)")
    t_os_dec+=("$(usec os_dec)")
    t_qs_encf+=("$(usec qs_enc_file)")
    t_os_encf+=("$(usec os_enc_file)")
done
rm -f "$tmp/out"

minimum() { printf '%s\n' "$@" | sort -n | head -n 1; }

report() { # direction, quillseal times, openssl times, target
    local dir=$1 target=$4 mq mo bq bo
    read -r -a q <<<"$2"
    read -r -a o <<<"$3"
    mq=$(median "${q[@]}") mo=$(median "${o[@]}")
    bq=$(minimum "${q[@]}") bo=$(minimum "${o[@]}")
    awk -v d="$dir" -v mq="$mq" -v mo="$mo" -v bq="$bq" -v bo="$bo" -v t="$target" -v mib="$size_mib" 'BEGIN {
        r = mq / mo
        printf "%-8s quillseal %6.3f s (%5.1f MiB/s)   openssl %6.3f s (%5.1f MiB/s)   ratio %.3f   target <= %.2f: %s\n",
            d, mq / 1e6, mib / (mq / 1e6), mo / 1e6, mib / (mo / 1e6), r, t, (r <= t) ? "met" : "NOT met"
        printf "%-8s fastest runs: quillseal %6.3f s, openssl %6.3f s, ratio %.3f\n", "", bq / 1e6, bo / 1e6, bq / bo
    }'
}

echo "Wall time, $size_mib MiB, median of $runs alternating runs, output to /dev/null:"
report encrypt "${t_qs_enc[*]}" "${t_os_enc[*]}" 0.88
report decrypt "${t_qs_dec[*]}" "${t_os_dec[*]}" 0.06
echo "Wall time, $size_mib MiB, median of $runs alternating runs, output to a new file in ${TMPDIR:-/tmp}:"
report encrypt "${t_qs_encf[*]}" "${t_os_encf[*]}" 0.83
echo "  runs (ms): quillseal -e: $(printf '%s ' "${t_qs_enc[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo "             openssl   -e: $(printf '%s ' "${t_os_enc[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo "             quillseal -d: $(printf '%s ' "${t_qs_dec[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo "             openssl   -d: $(printf '%s ' "${t_os_dec[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo "  file (ms): quillseal -e: $(printf '%s ' "${t_qs_encf[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo "             openssl   -e: $(printf '%s ' "${t_os_encf[@]}" | awk '{for (i = 1; i <= NF; i++) printf "%d ", $i / 1000}')"
echo

# --- Decrypting on every core ---------------------------------------------------
# Each case is timed in turn within every round, so that a busy spell of the
# machine falls on all of them; the medians are compared.
cat "$tmp/plain" "$tmp/plain" "$tmp/plain" "$tmp/plain" >"$tmp/plain1g"
"$qs" -e -p "$pass" "$tmp/plain1g" - >"$tmp/data1g.zqv" 2>>"$tmp/qs.err"
iv1g=$(head -c 8 "$tmp/data1g.zqv" | openssl enc -d -provider legacy -provider default -bf-ecb -K "$key" -nopad |
    od -An -tx1 | tr -d ' \n')
tail -c +9 "$tmp/data1g.zqv" >"$tmp/body1g"
"$qs" -d -p "$pass" "$tmp/data1g.zqv" - 2>>"$tmp/qs.err" | cmp -s - "$tmp/plain1g" ||
    die "quillseal does not decrypt 1 GiB to the plaintext"
"${ossl[@]}" -iv "$iv1g" -d -in "$tmp/body1g" | cmp -s - "$tmp/plain1g" ||
    die "openssl does not decrypt quillseal's 1 GiB body to the plaintext"
rm -f "$tmp/plain1g"

ncpu=$(nproc)
cores=(1)
for c in 2 4 8; do ((c < ncpu)) && cores+=("$c"); done
first_cpus() { taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | awk -F- -v n="$1" '
    {hi = NF > 1 ? $2 : $1; for (c = $1; c <= hi && k < n; c++) out[k++] = c}
    END {for (i = 0; i < k; i++) printf "%s%s", (i ? "," : ""), out[i]}'; }

zqv_of() { [[ $1 == 256m ]] && echo "$tmp/data.zqv" || echo "$tmp/data1g.zqv"; }
body_of() { [[ $1 == 256m ]] && echo "$tmp/body" || echo "$tmp/body1g"; }
iv_of() { [[ $1 == 256m ]] && echo "$iv" || echo "$iv1g"; }
# case names: <tool>_<size>_<destination>; tool qs (all cores), qsN (N cores), os
run_case() {
    local tool=${1%%_*} rest=${1#*_} size dest
    size=${rest%%_*} dest=${rest#*_}
    local in out pin=()
    if [[ $tool == os ]]; then in=$(body_of "$size"); else in=$(zqv_of "$size"); fi
    [[ $dest == file ]] && out=$tmp/out || out=/dev/null
    [[ $tool =~ ^qs([0-9]+)$ ]] && pin=(taskset -c "$(first_cpus "${BASH_REMATCH[1]}")")
    rm -f "$tmp/out"
    local t0 t1
    t0=$(date +%s%N)
    if [[ $dest == pipe ]]; then
        if [[ $tool == os ]]; then
            cat "$in" | "${ossl[@]}" -iv "$(iv_of "$size")" -d | cat >/dev/null
        else
            cat "$in" | "${pin[@]}" "$qs" -d -p "$pass" - - 2>>"$tmp/qs.err" | cat >/dev/null
        fi
    elif [[ $tool == os ]]; then
        "${ossl[@]}" -iv "$(iv_of "$size")" -d -in "$in" -out "$out"
    elif [[ $dest == file ]]; then
        "${pin[@]}" "$qs" -d -p "$pass" "$in" "$out" >/dev/null 2>>"$tmp/qs.err"
    else
        "${pin[@]}" "$qs" -d -p "$pass" "$in" - >/dev/null 2>>"$tmp/qs.err"
    fi
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}

cases=()
for size in 256m 1g; do
    for dest in null file; do cases+=("qs_${size}_$dest" "qs1_${size}_$dest" "os_${size}_$dest"); done
    for c in "${cores[@]:1}"; do cases+=("qs${c}_${size}_null"); done
done
cases+=(qs_256m_pipe os_256m_pipe)
declare -A times
for c in "${cases[@]}"; do run_case "$c" >/dev/null; done # warm up
for ((i = 0; i < runs; i++)); do
    for c in "${cases[@]}"; do times[$c]+="$(run_case "$c") "; done
done
rm -f "$tmp/out"
med() { median ${times[$1]}; }
spread() { printf '%s\n' ${times[$1]} | sort -n | awk '{v[NR] = $1} END {printf "%.3f-%.3f", v[1] / 1e6, v[NR] / 1e6}'; }

echo "Decrypting on every core ($ncpu CPUs), median of $runs rounds, each case once a round:"
printf '  %-26s %9s %9s %9s %10s %8s %s\n' "" "all" "1 core" "openssl" "ratio" "target" ""
for size in 256m 1g; do
    for dest in null file; do
        a=$(med "qs_${size}_$dest") one=$(med "qs1_${size}_$dest") o=$(med "os_${size}_$dest")
        target=$([[ $dest == null ]] && echo 0.06 || echo 0.08)
        awk -v l="$size to $([[ $dest == null ]] && echo /dev/null || echo a file)" -v a="$a" -v one="$one" -v o="$o" -v t="$target" 'BEGIN {
            r = a / o
            printf "  %-26s %8.3fs %8.3fs %8.3fs %10.4f %8s %s\n", l, a / 1e6, one / 1e6, o / 1e6, r, "<= " t, (r <= t) ? "met" : "NOT met"
        }'
        echo "      runs (s): all $(spread "qs_${size}_$dest"), 1 core $(spread "qs1_${size}_$dest"), openssl $(spread "os_${size}_$dest")"
    done
done
echo "  Speed-up against the same binary on one core (to /dev/null; target 0.75 x cores up to 8):"
for size in 256m 1g; do
    one=$(med "qs1_${size}_null")
    line="    $size:"
    for c in "${cores[@]:1}" all; do
        if [[ $c == all ]]; then t=$(med "qs_${size}_null") n=$ncpu; else t=$(med "qs${c}_${size}_null") n=$c; fi
        line+=$(awk -v c="$c" -v n="$n" -v one="$one" -v t="$t" 'BEGIN {
            s = one / t; need = 0.75 * (n < 8 ? n : 8)
            printf "  %s cores %.2f x (%s)", c, s, (s >= need) ? "met" : "NOT met"}')
    done
    echo "$line"
done
a=$(med qs_256m_pipe) o=$(med os_256m_pipe)
awk -v a="$a" -v o="$o" 'BEGIN {printf "  256m pipe into pipe:       %8.3fs %9s %8.3fs %10.4f\n", a / 1e6, "", o / 1e6, a / o}'
echo "      runs (s): all $(spread qs_256m_pipe), openssl $(spread os_256m_pipe)"
echo
rm -f "$tmp/data1g.zqv" "$tmp/body1g"

# --- Peak resident memory ----------------------------------------------------
if [[ ! -x /usr/bin/time ]]; then
    echo "Peak memory: SKIPPED. /usr/bin/time (GNU time) is missing; install it with"
    echo "  apt-get install time"
    echo "and run this script again for the memory figures."
    exit 0
fi

rm -f "$tmp/data.zqv" "$tmp/body"
head -c $((1 << 20)) "$tmp/plain" >"$tmp/p1m"
cat "$tmp/plain" "$tmp/plain" "$tmp/plain" "$tmp/plain" >"$tmp/p1g" # 1 GiB
rm -f "$tmp/plain"
for s in 1m 1g; do
    "$qs" -e -p "$pass" "$tmp/p$s" - >"$tmp/z$s" 2>>"$tmp/qs.err"
done

# With from_pipe set to a file name, the command reads that file from a pipe.
from_pipe=
run_in() { if [[ -n $from_pipe ]]; then "$@" < <(cat "$from_pipe"); else "$@"; fi; }

maxrss() { # KiB
    run_in /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}'
}

# The exact resident set (KiB): the largest Rss of the process's smaps_rollup,
# read over and over while it runs. /usr/bin/time reports the kernel's
# high-water mark, which misses pages that threads fault in (it folds their
# counts in only now and then).
smaps_peak() {
    # Until it has started the program, the child is a copy of this shell.
    local want=${1##*/}
    want=${want:0:15}
    # Started as a plain command, so that $! is the measured process itself.
    if [[ -n $from_pipe ]]; then
        "$@" < <(cat "$from_pipe") >/dev/null 2>>"$tmp/qs.err" &
    else
        "$@" >/dev/null 2>>"$tmp/qs.err" &
    fi
    local pid=$! peak=0 k v comm
    while [[ -e /proc/$pid/smaps_rollup ]]; do
        { read -r comm <"/proc/$pid/comm" && [[ $comm == "$want" ]] && while read -r k v _; do
            if [[ $k == Rss: ]]; then
                ((v > peak)) && peak=$v
                break
            fi
        done <"/proc/$pid/smaps_rollup"; } 2>/dev/null || true
    done
    wait "$pid" || true
    echo "$peak"
}
measure=maxrss

# The figure moves by a hundred KiB or more from run to run whatever the
# input, with the shared library pages that a run happens to touch, so each
# case runs several times: the medians are compared, the largest is capped.
mem_runs=5
rss_stats() { # command...: prints "median max"
    local v=() i
    for ((i = 0; i < mem_runs; i++)); do
        rm -f "$tmp/out" # the file rows' output, created anew each run
        v+=("$($measure "$@")")
    done
    echo "$(median "${v[@]}") $(printf '%s\n' "${v[@]}" | sort -n | tail -n 1)"
}

echo "Peak resident memory (KiB, /usr/bin/time -v, median and largest of $mem_runs runs):"
printf '  %-18s %16s %16s %14s\n' "" "1 MiB" "1 GiB" "median growth"
fail=0
row() { # label, checked against the targets (yes/no), command for 1 MiB, then for 1 GiB as "--" separated
    local label=$1 check=$2 m1 x1 mg xg d
    shift 2
    local -a one=() big=()
    while [[ $1 != -- ]]; do one+=("$1"); shift; done
    shift
    big=("$@")
    from_pipe=${pipe_1m:-}
    read -r m1 x1 <<<"$(rss_stats "${one[@]}")"
    from_pipe=${pipe_1g:-}
    read -r mg xg <<<"$(rss_stats "${big[@]}")"
    from_pipe=
    d=$((mg - m1))
    printf '  %-18s %7d (max %5d) %7d (max %5d) %+14d\n' "$label" "$m1" "$x1" "$mg" "$xg" "$d"
    if [[ $check == yes ]] && ((x1 > 3072 || xg > 3072 || d > 128 || d < -128)); then fail=1; fi
}
row "quillseal -e" yes "$qs" -e -p "$pass" "$tmp/p1m" - -- "$qs" -e -p "$pass" "$tmp/p1g" -
row "quillseal -d" yes "$qs" -d -p "$pass" "$tmp/z1m" - -- "$qs" -d -p "$pass" "$tmp/z1g" -
row "quillseal -d file" yes "$qs" -d -p "$pass" "$tmp/z1m" "$tmp/out" -- "$qs" -d -p "$pass" "$tmp/z1g" "$tmp/out"
pipe_1m=$tmp/z1m pipe_1g=$tmp/z1g row "quillseal -d pipe" yes "$qs" -d -p "$pass" - - -- "$qs" -d -p "$pass" - -
row "openssl enc -e" no "${ossl[@]}" -iv "$iv" -e -in "$tmp/p1m" -out /dev/null -- \
    "${ossl[@]}" -iv "$iv" -e -in "$tmp/p1g" -out /dev/null
row "openssl enc -d" no "${ossl[@]}" -iv "$iv" -d -in "$tmp/p1m" -out /dev/null -- \
    "${ossl[@]}" -iv "$iv" -d -in "$tmp/p1g" -out /dev/null
verdict() {
    if ((fail)); then
        echo "  target (quillseal at most 3072 KiB; 1 GiB within 128 KiB of 1 MiB): NOT met"
    else
        echo "  target (quillseal at most 3072 KiB; 1 GiB within 128 KiB of 1 MiB): met"
    fi
}
verdict

echo "Peak resident memory, exact (KiB, largest Rss in smaps_rollup during the run, median and largest of $mem_runs runs):"
printf '  %-18s %16s %16s %14s\n' "" "1 MiB" "1 GiB" "median growth"
fail=0 measure=smaps_peak
row "quillseal -e" yes "$qs" -e -p "$pass" "$tmp/p1m" - -- "$qs" -e -p "$pass" "$tmp/p1g" -
row "quillseal -d" yes "$qs" -d -p "$pass" "$tmp/z1m" - -- "$qs" -d -p "$pass" "$tmp/z1g" -
row "quillseal -d file" yes "$qs" -d -p "$pass" "$tmp/z1m" "$tmp/out" -- "$qs" -d -p "$pass" "$tmp/z1g" "$tmp/out"
pipe_1m=$tmp/z1m pipe_1g=$tmp/z1g row "quillseal -d pipe" yes "$qs" -d -p "$pass" - - -- "$qs" -d -p "$pass" - -
verdict
if [[ -s $tmp/qs.err ]]; then
    echo
    echo "quillseal wrote to standard error:"
    sort -u "$tmp/qs.err" | sed 's/^/  /'
fi
