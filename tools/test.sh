#!/usr/bin/env bash
# Builds and runs the whole test suite with both compilers:
#  - clang with AddressSanitizer and UndefinedBehaviorSanitizer (so the
#    libFuzzer targets build and run too), every test binary shuffled with a
#    fixed seed, printed here, so an order fault can be repeated;
#  - gcc, optimised as the program is built, shuffled with a new seed
#    (gtest prints it at the top of each binary's output); the benchmarks are
#    built here (not run), so they keep compiling: under the sanitizers they
#    would measure nothing and cost the clang build a link of the whole
#    runtime each.
# The gcc build runs, at the lowest priority, while the clang tests run.
# KORVALITH_TEST_COMPILERS="clang" (or "gcc") runs one of them only.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
jobs=$(nproc)
seed=${KORVALITH_TEST_SEED:-1217}
compilers=${KORVALITH_TEST_COMPILERS:-clang gcc}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The program's optimisation; debug information only as far as stack traces
# need (file and line): full -g costs the build a third to a half of its time
# and changes no generated code.
lines_only="-O2 -gline-tables-only -DNDEBUG"

# configure <compiler>: sets $build and configures it.
configure() {
  case $1 in
    clang)
      build=${KORVALITH_TEST_BUILD:-build-test}
      echo "test.sh: clang, sanitized, in $build; shuffle seed $seed (KORVALITH_TEST_SEED=$seed repeats it)"
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVALITH_SANITIZE=ON \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines_only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines_only" \
        -DKORVALITH_BENCH=OFF -DKORVALITH_TEST_SEED="$seed"
      ;;
    gcc)
      # The fuzz targets are built and run in the clang build only.
      build=${KORVALITH_TEST_GCC_BUILD:-build-test-gcc}
      echo "test.sh: gcc, RelWithDebInfo, in $build; shuffle seed printed by each test binary"
      cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DKORVALITH_SANITIZE=OFF \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
        -DKORVALITH_BENCH=ON -DKORVALITH_FUZZ=OFF -DKORVALITH_TEST_SEED=
      ;;
    *)
      echo "test.sh: unknown compiler '$1' in KORVALITH_TEST_COMPILERS" >&2
      exit 2
      ;;
  esac
}

# The tests leave the cores idle much of the time (paced guest frames, waits
# on child programs), so the next compiler's build runs meanwhile, at the
# lowest priority so that it takes only what the tests leave; its output is
# shown once the tests are done.
background=""
background_log=""
finish_background() {
  [ -n "$background" ] || return 0
  local rc=0
  wait "$background" || rc=$?
  cat "$background_log"
  background=""
  if [ "$rc" -ne 0 ]; then
    echo "test.sh: the build in the background failed" >&2
    exit "$rc"
  fi
}
stop_background() {
  [ -n "$background" ] && kill -- "-$background" 2>/dev/null || true
}
trap stop_background EXIT

set -- $compilers
configure "$1"
cmake --build "$build" -j "$jobs"
while [ $# -gt 0 ]; do
  tested=$build
  shift
  if [ $# -gt 0 ]; then
    configure "$1"
    background_log=$build/background-build.log
    setsid nice -n 19 cmake --build "$build" -j "$jobs" > "$background_log" 2>&1 &
    background=$!
  fi
  ctest --test-dir "$tested" -j "$jobs" --output-on-failure
  finish_background
done
