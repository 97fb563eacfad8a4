#!/usr/bin/env bash
# Builds a release build of the program and runs it with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${KORVALITH_BUILD:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_TESTS=OFF \
  -DKORVALITH_BENCH=OFF -DKORVALITH_FUZZ=OFF ${KORVALITH_GENERATED_DIR:+-DKORVALITH_GENERATED_DIR="$KORVALITH_GENERATED_DIR"}
cmake --build "$build" -j "$(nproc)"
exec "$build/korvalith" "$@"
