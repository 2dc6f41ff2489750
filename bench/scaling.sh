#!/usr/bin/env bash
# Decryption on every core, side by side in one run (each round times every
# case in turn, so that a busy spell of a shared machine falls on all):
#   1. 1 GiB from the page cache to /dev/null on all CPUs against one CPU
#      (taskset): wall-time speed-up and CPU-time ratio;
#   2. 256 MiB on all CPUs against 8;
#   3. 256 MiB against 15 openssl processes over 15 slices of it (each slice
#      chained from the ciphertext block before it), into /dev/null and into
#      files on tmpfs (/dev/shm), beside the floor of any one output file
#      there: dd copying the plaintext into one tmpfs file (its writes are
#      serial under the file's lock);
#   4. peak resident memory (/usr/bin/time %M, which counts mapped file pages)
#      at several sizes.
# Prints the CPU count and the load (uptime) before and after.
#
# Usage: [BASELINE=other/quillseal] [HOGS=N] bench/scaling.sh [QUILLSEAL] [ROUNDS]
#   QUILLSEAL  the binary (default: build/quillseal of this tree)
#   ROUNDS     timed rounds (default 7)
#   BASELINE   another build, timed in the same rounds on 1 GiB and 256 MiB
#              on all CPUs (an earlier commit, say)
#   HOGS       busy loops kept running during the timed rounds: a loaded host
#              that any run can reproduce (22 on 15 CPUs: a load of about 37)
# Needs openssl with the legacy provider, taskset, GNU time at /usr/bin/time;
# about 2.7 GiB under $TMPDIR and 256 MiB in /dev/shm.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
qs=${1:-$root/build/quillseal}
rounds=${2:-7}
die() { echo "scaling.sh: $*" >&2; exit 1; }
[[ -x $qs ]] || die "no quillseal binary at $qs"
command -v openssl >/dev/null || die "openssl not found"
[[ -x /usr/bin/time ]] || die "GNU time not found at /usr/bin/time"

pass=quillseal-bench!
key=$(printf %s "$pass" | od -An -tx1 | tr -d ' \n')
ossl=(openssl enc -provider legacy -provider default -bf-cbc -K "$key" -nopad -d)
ncpu=$(nproc)
slices=15
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qs-scaling.XXXXXX")
shm=$(mktemp -d /dev/shm/qs-scaling.XXXXXX)
hogs=()
trap 'rm -rf "$tmp" "$shm"; ((${#hogs[@]})) && kill "${hogs[@]}" 2>/dev/null' EXIT

echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $ncpu CPUs; $qs"
echo "load before: $(uptime)"

head -c $((256 << 20)) /dev/urandom >"$tmp/plain256"
cat "$tmp/plain256" "$tmp/plain256" "$tmp/plain256" "$tmp/plain256" >"$tmp/plain1g"
"$qs" -e -p "$pass" "$tmp/plain256" "$tmp/m256.zqv" >/dev/null
"$qs" -e -p "$pass" "$tmp/plain1g" "$tmp/g1.zqv" >/dev/null
"$qs" -d -p "$pass" "$tmp/g1.zqv" - 2>/dev/null | cmp -s - "$tmp/plain1g" || die "1 GiB does not decrypt back"
rm -f "$tmp/plain1g"

# openssl's slices of the 256 MiB body: whole blocks, each with the IV that
# CBC gives it (the ciphertext block in front; the decrypted head block first).
body=$((256 << 20))
per=$(((body / slices + 7) / 8 * 8))
iv0=$(head -c 8 "$tmp/m256.zqv" | openssl enc -d -provider legacy -provider default -bf-ecb -K "$key" -nopad |
    od -An -tx1 | tr -d ' \n')
for ((i = 0; i < slices; i++)); do
    off=$((i * per))
    len=$((off + per > body ? body - off : per))
    dd if="$tmp/m256.zqv" of="$tmp/slice$i" iflag=skip_bytes,count_bytes skip=$((8 + off)) count="$len" bs=1M status=none
    if ((i == 0)); then echo "$iv0" >"$tmp/iv$i"; else
        dd if="$tmp/m256.zqv" iflag=skip_bytes,count_bytes skip="$off" count=8 status=none | od -An -tx1 | tr -d ' \n' >"$tmp/iv$i"; fi
done
for ((i = 0; i < slices; i++)); do "${ossl[@]}" -iv "$(cat "$tmp/iv$i")" -in "$tmp/slice$i"; done |
    cmp -s - "$tmp/plain256" || die "the openssl slices do not decrypt to the plaintext"

# The 15 processes at once, as a user would start them by hand.
for to in null shm; do
    {
        for ((i = 0; i < slices; i++)); do
            out=/dev/null
            [[ $to == shm ]] && out=$shm/p$i
            echo "${ossl[*]} -iv $(cat "$tmp/iv$i") -in $tmp/slice$i -out $out &"
        done
        echo wait
    } >"$tmp/ossl_$to.sh"
done

# "wall user+sys" seconds of one command, to the millisecond (bash's time
# counts the children's CPU time too).
timed() {
    local TIMEFORMAT='%3R %3U %3S'
    { time "$@" >/dev/null 2>&1; } 2>"$tmp/t"
    awk '{printf "%s %.3f\n", $1, $2 + $3}' "$tmp/t"
}
cases=(all1g one1g all256 eight256 ossl_null ossl_shm qs_shm dd_shm)
base=${BASELINE:-}
[[ -n $base ]] && cases+=(base1g base256 base_shm)
declare -A wall cpu
run_case() {
    case $1 in
    all1g) timed "$qs" -d -p "$pass" "$tmp/g1.zqv" - ;;
    one1g) timed taskset -c 0 "$qs" -d -p "$pass" "$tmp/g1.zqv" - ;;
    all256) timed "$qs" -d -p "$pass" "$tmp/m256.zqv" - ;;
    eight256) timed taskset -c 0-7 "$qs" -d -p "$pass" "$tmp/m256.zqv" - ;;
    ossl_null) timed bash "$tmp/ossl_null.sh" ;;
    ossl_shm) rm -f "$shm"/*; timed bash "$tmp/ossl_shm.sh" ;;
    qs_shm) rm -f "$shm"/*; timed "$qs" -d -p "$pass" "$tmp/m256.zqv" "$shm/q" ;;
    dd_shm) rm -f "$shm"/*; timed dd if="$tmp/plain256" of="$shm/d" bs=64k ;;
    base1g) timed "$base" -d -p "$pass" "$tmp/g1.zqv" - ;;
    base256) timed "$base" -d -p "$pass" "$tmp/m256.zqv" - ;;
    base_shm) rm -f "$shm"/*; timed "$base" -d -p "$pass" "$tmp/m256.zqv" "$shm/q" ;;
    esac
}
for c in "${cases[@]}"; do run_case "$c" >/dev/null; done # warm up
for ((i = 0; i < ${HOGS:-0}; i++)); do
    bash -c 'while :; do :; done' &
    hogs+=($!)
done
((${#hogs[@]})) && echo "busy loops running: ${#hogs[@]}" && sleep 2
for ((r = 0; r < rounds; r++)); do
    for c in "${cases[@]}"; do
        read -r w u < <(run_case "$c")
        wall[$c]+="$w " cpu[$c]+="$u "
    done
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
m() { median "${wall[$1]}"; }
c() { median "${cpu[$1]}"; }
echo "load after:  $(uptime)"
if ((${#hogs[@]})); then
    kill "${hogs[@]}" 2>/dev/null
    wait "${hogs[@]}" 2>/dev/null || true
    hogs=()
fi
echo
echo "Medians of $rounds interleaved rounds (wall s / CPU s):"
for k in "${cases[@]}"; do printf '  %-10s %6.3f / %6.3f   runs: %s\n' "$k" "$(m "$k")" "$(c "$k")" "${wall[$k]}"; done
awk -v a="$(m all1g)" -v o="$(m one1g)" -v ca="$(c all1g)" -v co="$(c one1g)" -v n="$ncpu" 'BEGIN {
    printf "1 GiB to /dev/null, %d CPUs against 1: speed-up %.2f (target >= %.1f), CPU time %.2f x (target <= 1.3)\n", n, o / a, 0.7 * n, ca / co }'
awk -v a="$(m all256)" -v e="$(m eight256)" -v n="$ncpu" 'BEGIN {
    printf "256 MiB to /dev/null, %d CPUs against 8: %.2f of the time (target <= 1)\n", n, a / e }'
awk -v q="$(m all256)" -v o="$(m ossl_null)" -v qs="$(m qs_shm)" -v os="$(m ossl_shm)" 'BEGIN {
    printf "256 MiB against %d openssl processes: %.2f of their time into /dev/null, %.2f into tmpfs files\n", 15, q / o, qs / os }'
awk -v qs="$(m qs_shm)" -v os="$(m ossl_shm)" -v d="$(m dd_shm)" 'BEGIN {
    printf "The write floor of one tmpfs file (dd of the plaintext): %.2f of the openssl processes time; quillseal %.2f of the floor\n", d / os, qs / d }'

if [[ -n $base ]]; then
    awk -v a="$(m all1g)" -v b="$(m base1g)" -v ca="$(c all1g)" -v cb="$(c base1g)" -v a2="$(m all256)" -v b2="$(m base256)" 'BEGIN {
        printf "Against BASELINE on all CPUs: 1 GiB %.2f of its time and %.2f of its CPU time; 256 MiB %.2f of its time\n", a / b, ca / cb, a2 / b2 }'
    awk -v q="$(m qs_shm)" -v b="$(m base_shm)" -v o="$(m ossl_shm)" 'BEGIN {
        printf "Into one tmpfs file: %.2f of the time of BASELINE, which takes %.2f of the time of the openssl processes\n", q / b, b / o }'
fi
echo
echo "Peak resident memory (/usr/bin/time %M, KiB), all CPUs, to /dev/null and into a file:"
for mib in 1 16 256 1024; do
    f=$tmp/g1.zqv
    if ((mib < 1024)); then head -c $((mib << 20)) "$tmp/plain256" >"$tmp/s"; "$qs" -e -p "$pass" "$tmp/s" "$tmp/s.zqv" >/dev/null; f=$tmp/s.zqv; fi
    /usr/bin/time -f %M -o "$tmp/m1" "$qs" -d -p "$pass" "$f" - >/dev/null 2>&1
    rm -f "$tmp/out"; /usr/bin/time -f %M -o "$tmp/m2" "$qs" -d -p "$pass" "$f" "$tmp/out" >/dev/null 2>&1
    printf '  %5d MiB: %s / %s\n' "$mib" "$(cat "$tmp/m1")" "$(cat "$tmp/m2")"
    rm -f "$tmp/s" "$tmp/s.zqv" "$tmp/out"
done
