#!/usr/bin/env bash
# The whole test suite under valgrind's memcheck on a Release-with-debug-info
# build: the test binary itself, and through KADRIX_TEST_WRAPPER every run of
# kadrix that the command-line tests make (the one closed-pipe test of
# cli_pipe_test runs the binary on its own and stays outside). The tests are
# split into shards run side by side. Any memcheck error, a definite leak, or
# a failing test fails the script.
#   tests/valgrind.sh BUILD_DIR [SHARDS]    (SHARDS: default the core count)
# GTEST_FILTER narrows the tests, as for the test binary.
set -euo pipefail
build=${1:?usage: tests/valgrind.sh BUILD_DIR [SHARDS]}
shards=${2:-$(nproc)}
repo=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build"
build=$(cd "$build" && pwd)

cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKADRIX_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target kadrix kadrix_tests >/dev/null

logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
# Some rows run kadrix as an unprivileged user; its memcheck log goes here too.
chmod 1777 "$logs"
memcheck=(valgrind -q --tool=memcheck --error-exitcode=99 --leak-check=full
          --errors-for-leak-kinds=definite --show-leak-kinds=definite
          --suppressions="$repo/tests/valgrind.supp")
export KADRIX_TEST_WRAPPER="${memcheck[*]} --log-file=$logs/kadrix.%p.log"

start=$SECONDS
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i \
    "${memcheck[@]}" --log-file="$logs/tests.$i.%p.log" "$build/kadrix_tests" \
    >"$logs/shard.$i.out" 2>&1 &
  pids+=($!)
done
failed=0
for ((i = 0; i < shards; i++)); do
  if ! wait "${pids[$i]}"; then
    failed=1
    echo "== shard $i failed:"
    tail -n 40 "$logs/shard.$i.out"
  fi
done

# With -q memcheck writes a log only when it has something to say.
runs=$(find "$logs" -name 'kadrix.*.log' | wc -l)
for log in "$logs"/*.log; do
  if [ -s "$log" ]; then
    failed=1
    echo "== $log:"
    head -n 60 "$log"
  fi
done
tests=$(grep -ho '\[  PASSED  \] [0-9]* test' "$logs"/shard.*.out | awk '{s += $4} END {print s + 0}')
echo "valgrind: $tests tests passed in $shards shards, $runs runs of kadrix checked," \
  "$((SECONDS - start)) s, $([ $failed = 0 ] && echo clean || echo FAILED)"
exit $failed
