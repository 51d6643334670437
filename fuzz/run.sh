#!/usr/bin/env bash
# Builds the fuzz targets and runs each for SECONDS (in parallel, one
# process each, or FUZZ_FORK processes each), starting from the checked-in
# corpus plus what earlier runs kept. Prints per target the executions, the
# coverage and the crashes; the status is 1 when any target crashed.
#   fuzz/run.sh SECONDS
# Environment: FUZZ_BUILD (build folder, default build-fuzz beside fuzz/),
# FUZZ_OUT (corpora kept between runs, logs and crash inputs, default
# FUZZ_BUILD/fuzz-out), FUZZ_FORK (processes per target, default 1).
set -euo pipefail
seconds=${1:?usage: fuzz/run.sh SECONDS}
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$repo/build-fuzz}
out=${FUZZ_OUT:-$build/fuzz-out}
# Absolute: the command-line target runs in a folder of its own.
mkdir -p "$out" && out=$(cd "$out" && pwd)
fork=${FUZZ_FORK:-1}
read -r -a targets <<<"${FUZZ_TARGETS:-track_fuzz image_fuzz cli_fuzz hfe_fuzz scp_fuzz imd_fuzz kryoflux_fuzz dmk_fuzz teledisk_fuzz}"

cmake -S "$repo" -B "$build" -DKADRIX_FUZZ=ON -DKADRIX_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

# Inputs past these lengths only slow a target down: 3 tracks; 161 tracks
# of one sector with the 5-byte header; 24 words of a command line; a few
# cylinders of HFE or tracks of a capture or of an ImageDisk file, or a
# stream file of one track, a few DMK tracks or a few tracks of a Teledisk file.
max_len() {
  [ -z "${FUZZ_MAX_LEN:-}" ] || { echo "$FUZZ_MAX_LEN"; return; }
  case $1 in
    track_fuzz) echo 38400 ;;
    image_fuzz) echo 120000 ;;
    cli_fuzz) echo 512 ;;
    hfe_fuzz) echo 65536 ;;
    scp_fuzz) echo 65536 ;;
    imd_fuzz) echo 65536 ;;
    kryoflux_fuzz) echo 65536 ;;
    dmk_fuzz) echo 65536 ;;
    teledisk_fuzz) echo 65536 ;;
  esac
}

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/corpus" "$out/$t/crashes"
  args=(-max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20
        -close_fd_mask=3 -print_final_stats=1
        -artifact_prefix="$out/$t/crashes/")
  [ "$fork" -gt 1 ] && args+=(-fork="$fork" -ignore_crashes=1)
  "$build/$t" "${args[@]}" "$out/$t/corpus" "$repo/fuzz/corpus/$t" \
    >"$out/$t/log" 2>&1 &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

status=0
printf '%-13s %12s %8s %8s  %s\n' target executions cov features crashes
for t in "${targets[@]}"; do
  log=$out/$t/log
  # A fork run prints no final statistics: its last status line counts.
  execs=$( (grep -o 'number_of_executed_units: [0-9]*' "$log" || true) | awk '{s += $2} END {print s + 0}')
  [ "$execs" -gt 0 ] || execs=$( (grep -o '^#[0-9]*' "$log" || true) | tail -1 | tr -d '#')
  cov=$( (grep -o 'cov: [0-9]*' "$log" || true) | tail -1 | awk '{print $2}')
  ft=$( (grep -o 'ft: [0-9]*' "$log" || true) | tail -1 | awk '{print $2}')
  crashes=$(find "$out/$t/crashes" -type f | wc -l)
  if grep -q 'ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error' "$log"; then
    [ "$crashes" -gt 0 ] || crashes=1
  fi
  printf '%-13s %12s %8s %8s  %s\n' "$t" "${execs:-0}" "${cov:-?}" "${ft:-?}" "$crashes"
  if [ "$crashes" -gt 0 ]; then
    status=1
    find "$out/$t/crashes" -type f | sed 's/^/    /'
    echo "    log: $log"
  fi
done
exit $status
