#!/usr/bin/env bash
# Whole runs of kadrix on full 160-track disks (track files, HFE, SCP,
# KryoFlux, Teledisk, DMK), timed beside the cost of
# merely reading (or, for create, of reading back) the same bytes: cat to
# /dev/null, and for the dumps also basenc --base2msbf -w64, which prints as
# many digits as dump -v. Prints medians, the ratio kadrix / floor and the
# peak memory of each run.
#
#   bench/run.sh            the table
#   bench/run.sh --micro    the table, then the micro-benchmarks
#
# RUNS (default 21) sets the timed runs per command, BUILD_DIR the build
# directory (default build-bench at the top of the tree).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${BUILD_DIR:-$root/build-bench}
runs=${RUNS:-21}
micro=0
[ "${1:-}" = "--micro" ] && micro=1

# ---- Tools: installed from Debian's packages when missing -----------------
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v hyperfine >/dev/null || need+=(hyperfine)
[ -x /usr/bin/time ] || need+=(time)
command -v basenc >/dev/null || need+=(coreutils)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq "${need[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq "${need[@]}" >/dev/null; } ||
    echo "could not install ${need[*]}: timing with plain repeated runs" >&2
fi

# ---- Release build --------------------------------------------------------
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKADRIX_BENCH=ON \
  -DKADRIX_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kadrix make_amiga make_flux make_hostile_scp \
  make_sector_files kadrix_bench >/dev/null
kadrix=$build/kadrix

# ---- Inputs ----------------------------------------------------------------
in=$build/bench-inputs
out=$build/bench-outputs
mkdir -p "$in" "$out"
head -c 737280 /dev/urandom >"$in/ibmpc.img"   # 160 tracks x 9 sectors
head -c 819200 /dev/urandom >"$in/bk.img"      # 160 tracks x 10 sectors
"$kadrix" -c "$in/ibmpc.mfm" "$in/ibmpc.img" >/dev/null
"$kadrix" -c -b "$in/bk.mfm" "$in/bk.img" >/dev/null
"$build/make_amiga" "$in/amiga.mfm"
"$kadrix" -t "$in/ibmpc.mfm" "$in/ibmpc.hfe" >/dev/null
# A capture of three revolutions a track, every transition jittered.
transitions=$("$build/make_flux" scp "$in/ibmpc.mfm" 3 "$in/ibmpc.scp")
# The same as KryoFlux stream sets: of 80 files (tracks 0 to 79), and of
# all 160, which holds the very transitions of the capture.
rm -rf "$in/kryoflux" "$in/kryoflux160"
kf_transitions=$("$build/make_flux" kryoflux "$in/ibmpc.mfm" 3 80 "$in/kryoflux")
kf160_transitions=$("$build/make_flux" kryoflux "$in/ibmpc.mfm" 3 160 "$in/kryoflux160")
cat "$in"/kryoflux/*.raw >"$in/kryoflux.cat"
cat "$in"/kryoflux160/*.raw >"$in/kryoflux160.cat"
# High density: ibm.1440 made as HFE (500 kbit/s), then captured as above
# at 1 us cells, three revolutions of 200,000 cells a track.
head -c 1474560 /dev/urandom >"$in/hd.img"
"$kadrix" -c -f ibm.1440 "$in/hd.hfe" "$in/hd.img" >/dev/null
hd_transitions=$("$build/make_flux" scp "$in/hd.hfe" 3 "$in/hd.scp")
# The capture that costs the most time per byte of those tried (see the maker).
hostile_bytes=$("$build/make_hostile_scp" "$in/ibmpc.mfm" "$in/hostile.scp")
# Teledisk (as stored and in both compressions) and DMK files, each with
# the image it holds.
mkdir -p "$in/sectors"
"$build/make_sector_files" "$in/sectors"
: >"$in/empty.mfm"
for f in ibmpc.mfm bk.mfm amiga.mfm; do
  size=$(stat -c %s "$in/$f")
  [ "$size" -eq 2048000 ] || { echo "$f: $size bytes, expected 2048000" >&2; exit 1; }
done
# Every input must decode: a broken build would otherwise time nothing.
"$kadrix" -x "$in/ibmpc.mfm" "$out/check.img" >/dev/null
cmp -s "$in/ibmpc.img" "$out/check.img" || { echo "IBM PC round trip failed" >&2; exit 1; }
"$kadrix" -x "$in/bk.mfm" "$out/check.img" >/dev/null
cmp -s "$in/bk.img" "$out/check.img" || { echo "BK-0010 round trip failed" >&2; exit 1; }
"$kadrix" -x "$in/ibmpc.hfe" "$out/check.img" >/dev/null
cmp -s "$in/ibmpc.img" "$out/check.img" || { echo "HFE round trip failed" >&2; exit 1; }
"$kadrix" -x "$in/ibmpc.scp" "$out/check.img" >/dev/null
cmp -s "$in/ibmpc.img" "$out/check.img" || { echo "SCP extraction failed" >&2; exit 1; }
"$kadrix" -x -f ibm.1440 "$in/hd.scp" "$out/check.img" >/dev/null
cmp -s "$in/hd.img" "$out/check.img" || { echo "HD SCP extraction failed" >&2; exit 1; }
"$kadrix" -x "$in/kryoflux" "$out/check.img" >/dev/null
cmp -s -n $((80 * 9 * 512)) "$in/ibmpc.img" "$out/check.img" ||
  { echo "KryoFlux extraction failed" >&2; exit 1; }
"$kadrix" -x "$in/kryoflux160" "$out/check.img" >/dev/null
cmp -s "$in/ibmpc.img" "$out/check.img" || { echo "KryoFlux extraction failed" >&2; exit 1; }
for f in disk.td0 new.td0 old.td0; do
  "$kadrix" -x "$in/sectors/$f" "$out/check.img" >/dev/null
  cmp -s "$in/sectors/disk.img" "$out/check.img" || { echo "Teledisk $f extraction failed" >&2; exit 1; }
done
"$kadrix" -x "$in/sectors/disk.dmk" "$out/check.img" >/dev/null
cmp -s "$in/sectors/dmk.img" "$out/check.img" || { echo "DMK extraction failed" >&2; exit 1; }
"$kadrix" -c -f coco.os9.80ds "$out/check.mfm" "$in/ibmpc.img" >/dev/null
"$kadrix" -x -f coco.os9.80ds "$out/check.mfm" "$out/check.img" >/dev/null
cmp -s "$in/ibmpc.img" "$out/check.img" || { echo "format round trip failed" >&2; exit 1; }

# ---- Timing ----------------------------------------------------------------
have_hyperfine=0
command -v hyperfine >/dev/null && have_hyperfine=1

# Median wall time in milliseconds of each command given, one per line, the
# commands timed in the same run. Commands take no shell syntax; their
# standard output goes to /dev/null.
medians() {
  if [ $have_hyperfine = 1 ]; then
    local csv=$out/times.csv
    # Its warnings about outliers are noise on a shared machine; its errors are not.
    hyperfine -N ${REFUSED:+--ignore-failure} --warmup 3 --runs "$runs" --style none \
      --export-csv "$csv" "$@" \
      >/dev/null 2>"$out/hyperfine.log" || { cat "$out/hyperfine.log" >&2; exit 1; }
    # command,mean,stddev,median,user,system,min,max
    awk -F, 'NR > 1 { printf "%.3f\n", $4 * 1000 }' "$csv"
  else
    local cmd
    for cmd in "$@"; do
      local i t0 t1 list=()
      for ((i = 0; i < 3; i++)); do $cmd >/dev/null 2>&1; done
      for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        $cmd >/dev/null 2>&1
        t1=$(date +%s%N)
        list+=($(((t1 - t0) / 1000)))
      done
      printf '%s\n' "${list[@]}" | sort -n |
        awk '{ a[NR] = $1 } END { printf "%.3f\n", a[int((NR + 1) / 2)] / 1000 }'
    done
  fi
}

# Peak resident memory in KB of one command, the largest of three runs.
peak() {
  local i kb max=0
  for i in 1 2 3; do
    /usr/bin/time -f %M -o "$out/peak" "$@" >/dev/null 2>&1 || true
    kb=$(tail -n 1 "$out/peak")
    [ "$kb" -gt "$max" ] && max=$kb
  done
  echo "$max"
}

printf '%s runs per command, medians in ms; %s\n' "$runs" \
  "$([ $have_hyperfine = 1 ] && echo "hyperfine $(hyperfine --version | cut -d' ' -f2)" || echo "plain repeated runs")"
printf '%-18s %9s %9s %7s %9s %7s %9s  %s\n' action kadrix cat ratio basenc ratio "peak KB" target
fails=0

# row NAME TARGET FLOOR_FILE KADRIX_ARGS...
# TARGET: cat3, cat4, cat10 or cat30 (at most 3, 4, 10 or 30 x cat), basenc1 or basenc05 (at
# most 1 or 0.5 x basenc), or - (none). MEM_KB (default 3072) is the peak
# memory allowed.
row() {
  local name=$1 target=$2 floor_file=$3
  shift 3
  local times kt ct bt="" ratio_b="" verdict=""
  if [ "${target#basenc}" != "$target" ]; then
    times=$(medians "$kadrix $*" "cat $floor_file" "basenc --base2msbf -w64 $floor_file")
  else
    times=$(medians "$kadrix $*" "cat $floor_file")
  fi
  kt=$(sed -n 1p <<<"$times")
  ct=$(sed -n 2p <<<"$times")
  bt=$(sed -n 3p <<<"$times")
  local ratio_c
  ratio_c=$(awk -v k="$kt" -v c="$ct" 'BEGIN { printf "%.2f", k / c }')
  [ -n "$bt" ] && ratio_b=$(awk -v k="$kt" -v b="$bt" 'BEGIN { printf "%.2f", k / b }')
  local kb
  kb=$(peak "$kadrix" "$@")
  case $target in
  cat3) verdict=$(awk -v r="$ratio_c" 'BEGIN { print (r <= 3 ? "<= 3x cat: met" : "<= 3x cat: MISSED") }') ;;
  cat4) verdict=$(awk -v r="$ratio_c" 'BEGIN { print (r <= 4 ? "<= 4x cat: met" : "<= 4x cat: MISSED") }') ;;
  cat10) verdict=$(awk -v r="$ratio_c" 'BEGIN { print (r <= 10 ? "<= 10x cat: met" : "<= 10x cat: MISSED") }') ;;
  cat30) verdict=$(awk -v r="$ratio_c" 'BEGIN { print (r <= 30 ? "<= 30x cat: met" : "<= 30x cat: MISSED") }') ;;
  basenc1) verdict=$(awk -v r="$ratio_b" 'BEGIN { print (r <= 1 ? "<= 1x basenc: met" : "<= 1x basenc: MISSED") }') ;;
  basenc05) verdict=$(awk -v r="$ratio_b" 'BEGIN { print (r <= 0.5 ? "<= 0.5x basenc: met" : "<= 0.5x basenc: MISSED") }') ;;
  esac
  case $verdict in *MISSED*) fails=$((fails + 1)) ;; esac
  local memv=""
  if [ "$kb" -gt "${MEM_KB:-3072}" ]; then
    memv=", memory MISSED"
    fails=$((fails + 1))
  fi
  printf '%-18s %9s %9s %7s %9s %7s %9s  %s%s\n' "$name" "$kt" "$ct" "$ratio_c" "${bt:--}" \
    "${ratio_b:--}" "$kb" "$verdict" "$memv"
  last_ms=$kt
}

# The last row's median per byte of image.
per_byte() { awk -v ms="$last_ms" -v n="$2" -v name="$1" \
  'BEGIN { printf "  %s: %.2f ns per image byte\n", name, ms * 1e6 / n }'; }
row "info"             -        "$in/ibmpc.mfm" "$in/ibmpc.mfm"
row "info -v"          cat3     "$in/ibmpc.mfm" -v "$in/ibmpc.mfm"
row "extract IBM PC"   cat3     "$in/ibmpc.mfm" -x "$in/ibmpc.mfm" "$out/ibmpc.img"
per_byte "extract IBM PC" 737280
row "extract BK-0010"  cat3     "$in/bk.mfm"    -x "$in/bk.mfm" "$out/bk.img"
row "extract Amiga"    cat3     "$in/amiga.mfm" -x "$in/amiga.mfm" "$out/amiga.img"
"$kadrix" -c "$out/ibmpc.mfm" "$in/ibmpc.img" >/dev/null
"$kadrix" -c -b "$out/bk.mfm" "$in/bk.img" >/dev/null
row "create IBM PC"    cat3     "$out/ibmpc.mfm" -c "$out/ibmpc.mfm" "$in/ibmpc.img"
per_byte "create IBM PC" 737280
row "create BK-0010"   cat3     "$out/bk.mfm"    -c -b "$out/bk.mfm" "$in/bk.img"
row "dump"             basenc05 "$in/ibmpc.mfm" -d "$in/ibmpc.mfm"
row "dump -v"          basenc1  "$in/ibmpc.mfm" -d -v "$in/ibmpc.mfm"
row "info -v HFE"      cat3     "$in/ibmpc.hfe" -v "$in/ibmpc.hfe"
row "extract HFE"      cat3     "$in/ibmpc.hfe" -x "$in/ibmpc.hfe" "$out/ibmpc.img"
"$kadrix" -c "$out/ibmpc.hfe" "$in/ibmpc.img" >/dev/null
row "create HFE"       cat3     "$out/ibmpc.hfe" -c "$out/ibmpc.hfe" "$in/ibmpc.img"
row "convert to HFE"   cat3     "$out/ibmpc.hfe" -t "$in/ibmpc.mfm" "$out/ibmpc.hfe"
row "convert HFE"      cat3     "$in/ibmpc.hfe" -t "$in/ibmpc.hfe" "$out/ibmpc.mfm"
# SCP: 8 MB beyond the input (read, not mapped, so none of its pages count).
# On one thread, then on one per processor (at most 4 x cat with 8 or more).
MEM_KB=8192 row "extract SCP x3, 1" -        "$in/ibmpc.scp" --threads 1 -x "$in/ibmpc.scp" "$out/ibmpc.img"
scp_ms=$last_ms
scp_target=-
[ "$(nproc)" -ge 8 ] && scp_target=cat4
# The pool's runs: what one thread takes and at most 1 MB a worker more.
workers=$(nproc)
[ "$workers" -gt 64 ] && workers=64
pool_kb=$((8192 + 1024 * workers))
MEM_KB=$pool_kb row "extract SCP x3"   "$scp_target" "$in/ibmpc.scp" -x "$in/ibmpc.scp" "$out/ibmpc.img"
scp_all_ms=$last_ms
awk -v ms="$last_ms" -v n="$transitions" \
  'BEGIN { printf "extract SCP x3: %d flux transitions, %.2f ns each (whole run)\n", n, ms * 1e6 / n }'
MEM_KB=$((8192 + 8 * 1024)) row "extract SCP x3, 8" -        "$in/ibmpc.scp" --threads 8 -x "$in/ibmpc.scp" "$out/ibmpc.img"
# High density, per flux transition against the double-density capture
# (within 1.2 times its figure): one thread, then one per processor.
MEM_KB=16384 row "extract HD SCP x3, 1" - "$in/hd.scp" --threads 1 -x -f ibm.1440 "$in/hd.scp" "$out/hd.img"
awk -v ms="$last_ms" -v n="$hd_transitions" -v dd="$scp_ms" -v ddn="$transitions" \
  'BEGIN { r = (ms / n) / (dd / ddn); printf "extract HD SCP x3, 1: %d flux transitions, %.2f ns each, %.2f x the DD figure: %s\n", n, ms * 1e6 / n, r, r <= 1.2 ? "met" : "MISSED" }'
MEM_KB=$((pool_kb + 8192)) row "extract HD SCP x3" - "$in/hd.scp" -x -f ibm.1440 "$in/hd.scp" "$out/hd.img"
awk -v ms="$last_ms" -v n="$hd_transitions" -v dd="$scp_all_ms" -v ddn="$transitions" \
  'BEGIN { r = (ms / n) / (dd / ddn); printf "extract HD SCP x3: %d flux transitions, %.2f ns each, %.2f x the DD figure (one thread per processor): %s\n", n, ms * 1e6 / n, r, r <= 1.2 ? "met" : "MISSED" }'
# The same disk with every interval stretched or shrunk by up to 10 %: the
# first decoding of every track leaves sectors not sound, and the retries
# read them. The JSON report says which pass found what: the time beyond
# the clean capture's, over the retry passes run, is the cost of one (both
# on one thread).
"$build/make_flux" scp "$in/ibmpc.mfm" 3 "$in/retried.scp" intervals >/dev/null
MEM_KB=8192 row "extract SCP retried" -      "$in/retried.scp" --threads 1 -x "$in/retried.scp" "$out/ibmpc.img"
"$kadrix" --json -x "$in/retried.scp" "$out/ibmpc.img" >"$out/retried.jsonl"
cmp -s "$in/ibmpc.img" "$out/ibmpc.img" || { echo "retried SCP extraction failed" >&2; exit 1; }
pass1=$(grep -c '"pass":1,' "$out/retried.jsonl" || true)
pass2=$(grep -c '"pass":2,' "$out/retried.jsonl" || true)
awk -v ms="$last_ms" -v base="$scp_ms" -v p1="$pass1" -v p2="$pass2" \
  'BEGIN { n = p1 + p2; printf "retries: %d tracks in pass 1, %d in pass 2; %.3f ms a retry pass of a track (3 revolutions)\n", p1, p2, n ? (ms - base) / n : 0 }'
# KryoFlux: 80 files read one at a time; the floor is cat of their bytes
# in one file.
MEM_KB=$pool_kb row "extract KF x3"    cat10    "$in/kryoflux.cat" -x "$in/kryoflux" "$out/ibmpc.img"
awk -v ms="$last_ms" -v n="$kf_transitions" \
  'BEGIN { printf "extract KF x3: %d flux transitions, %.2f ns each (whole run)\n", n, ms * 1e6 / n }'
MEM_KB=8192 row "extract KF160 x3, 1" -    "$in/kryoflux160.cat" --threads 1 -x "$in/kryoflux160" "$out/ibmpc.img"
awk -v ms="$last_ms" -v n="$kf160_transitions" \
  'BEGIN { printf "extract KF160 x3: %d flux transitions, %.2f ns each (whole run, one thread)\n", n, ms * 1e6 / n }'
MEM_KB=$((8192 + 8 * 1024)) row "extract KF160 x3, 8" -    "$in/kryoflux160.cat" --threads 8 -x "$in/kryoflux160" "$out/ibmpc.img"
MEM_KB=$pool_kb row "extract KF160 x3" cat10    "$in/kryoflux160.cat" -x "$in/kryoflux160" "$out/ibmpc.img"
# The work of a run is bounded by the size of its input: the worst case,
# per byte of it (on the pool, as by default: 1 MB a worker more).
MEM_KB=$pool_kb row "extract SCP worst" -      "$in/hostile.scp" -x "$in/hostile.scp" "$out/hostile.img"
awk -v ms="$last_ms" -v n="$hostile_bytes" \
  'BEGIN { printf "extract SCP worst: %d bytes, %.2f ns per input byte (whole run)\n", n, ms * 1e6 / n }'
MEM_KB=$pool_kb row "info --json SCP worst" - "$in/hostile.scp" --json "$in/hostile.scp"
awk -v ms="$last_ms" -v n="$hostile_bytes" \
  'BEGIN { printf "info --json SCP worst: %.2f ns per input byte (whole run)\n", ms * 1e6 / n }'
# Disk formats beside the IBM PC layout, per byte of image: ibm.720 reads the
# same track file into the same 737,280 bytes; ibm.360 and coco.os9.80ds
# (256-byte sectors, interleave 3) have images of their own sizes.
row "extract ibm.720"  cat3     "$in/ibmpc.mfm" -x -f ibm.720 "$in/ibmpc.mfm" "$out/ibmpc.img"
per_byte "extract ibm.720" 737280
"$kadrix" -c -f ibm.720 "$out/f720.mfm" "$in/ibmpc.img" >/dev/null
row "create ibm.720"   cat3     "$out/f720.mfm" -c -f ibm.720 "$out/f720.mfm" "$in/ibmpc.img"
per_byte "create ibm.720" 737280
head -c 368640 "$in/ibmpc.img" >"$in/f360.img"
"$kadrix" -c -f ibm.360 "$in/f360.mfm" "$in/f360.img" >/dev/null
row "extract ibm.360"  cat3     "$in/f360.mfm" -x -f ibm.360 "$in/f360.mfm" "$out/f360.img"
per_byte "extract ibm.360" 368640
row "create ibm.360"   cat3     "$in/f360.mfm" -c -f ibm.360 "$out/f360.mfm" "$in/f360.img"
per_byte "create ibm.360" 368640
"$kadrix" -c -f coco.os9.80ds "$in/coco.mfm" "$in/ibmpc.img" >/dev/null
row "extract coco 256" cat3     "$in/coco.mfm" -x -f coco.os9.80ds "$in/coco.mfm" "$out/coco.img"
per_byte "extract coco.os9.80ds" 737280
row "create coco 256"  cat3     "$in/coco.mfm" -c -f coco.os9.80ds "$out/coco.mfm" "$in/ibmpc.img"
per_byte "create coco.os9.80ds" 737280
# Teledisk and DMK, against cat of the file itself, per byte of it. Each
# is held in memory whole (Teledisk's records expanded): 8 MB allowed.
per_input_byte() { awk -v ms="$last_ms" -v n="$(stat -c %s "$2")" -v name="$1" \
  'BEGIN { printf "  %s: %d bytes, %.2f ns per input byte (whole run)\n", name, n, ms * 1e6 / n }'; }
sd=$in/sectors
MEM_KB=8192 row "extract Teledisk" cat10 "$sd/disk.td0" -x "$sd/disk.td0" "$out/td.img"
per_input_byte "extract Teledisk" "$sd/disk.td0"
MEM_KB=8192 row "extract TD new"   cat30 "$sd/new.td0" -x "$sd/new.td0" "$out/td.img"
per_input_byte "extract Teledisk, new compression" "$sd/new.td0"
MEM_KB=8192 row "extract TD old"   cat30 "$sd/old.td0" -x "$sd/old.td0" "$out/td.img"
per_input_byte "extract Teledisk, old compression" "$sd/old.td0"
MEM_KB=8192 row "info Teledisk"    cat10 "$sd/disk.td0" "$sd/disk.td0"
MEM_KB=8192 row "extract DMK"      cat10 "$sd/disk.dmk" -x "$sd/disk.dmk" "$out/dmk.img"
per_input_byte "extract DMK" "$sd/disk.dmk"
MEM_KB=8192 row "convert DMK"      cat10 "$sd/disk.dmk" -t "$sd/disk.dmk" "$out/dmk.hfe"
MEM_KB=8192 row "info DMK"         cat10 "$sd/disk.dmk" "$sd/disk.dmk"
row "info (empty)"     -        "$in/empty.mfm" "$in/empty.mfm"
# Refused (no sector found) once every track has been searched.
REFUSED=1 row "extract (empty)" - "$in/empty.mfm" -x "$in/empty.mfm" "$out/empty.img"
row "dump -v (empty)"  -        "$in/empty.mfm" -d -v "$in/empty.mfm"
echo "targets missed: $fails"

# ---- Noisy captures: sound sectors of whole disks ---------------------------
# Three revolutions a track of each layout's disk, with each noise of the
# flux makers; every sector should come out sound.
echo
printf '%-8s %-11s %s\n' layout noise "extract summary"
for layout in ibmpc bk amiga; do
  for noise in clean jitter intervals8 intervals gauss; do
    "$build/make_flux" scp "$in/$layout.mfm" 3 "$out/noisy.scp" "$noise" >/dev/null
    summary=$("$kadrix" -x "$out/noisy.scp" "$out/noisy.img" | tail -n 1)
    printf '%-8s %-11s %s\n' "$layout" "$noise" "$summary"
    case $summary in "1440 of 1440 "* | "1600 of 1600 "* | "1760 of 1760 "*) ;; *) fails=$((fails + 1)) ;; esac
  done
done
rm -f "$out/noisy.scp"
echo "targets missed, noisy captures included: $fails"

if [ $micro = 1 ]; then
  echo
  "$build/kadrix_bench" --benchmark_min_time=0.2
fi
