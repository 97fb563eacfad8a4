#!/usr/bin/env bash
# Builds a release build of the program and runs it with the given arguments.
# With no arguments (and no KORVALITH_GENERATED_DIR) it shows the test card:
# the program built with the guest test bed's translated BIOS runs the
# test-card disc, in a window when a display is there; without one, on a
# private X server, where it writes the still card's picture to
# testcard.png in the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${KORVALITH_BUILD:-build}

if [ $# -eq 0 ] && [ -z "${KORVALITH_GENERATED_DIR:-}" ]; then
  # Its own folder, so a later run with a BIOS and disc builds as before.
  build=${KORVALITH_TESTCARD_BUILD:-$build-testcard}
  mkdir -p "$build"
  build=$(cd "$build" && pwd)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_TESTS=OFF \
    -DKORVALITH_BENCH=OFF -DKORVALITH_FUZZ=OFF -DKORVALITH_GENERATED_DIR="$build/testbed/generated"
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target korvalith korvalith_testcard_shot
  cards="$build/testbed/cards"
  mkdir -p "$cards"
  if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    exec "$build/korvalith" --disc "$build/testbed/disc/testcard.cue" --memcard-dir "$cards"
  fi
  echo "run.sh: no display; the test card runs on a private X server" \
       "and its still picture goes to $build/testcard.png"
  SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy} exec "$build/korvalith_testcard_shot" \
    "$build/testcard.png" "$build/korvalith" --disc "$build/testbed/disc/testcard_still.cue" \
    --memcard-dir "$cards"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVALITH_TESTS=OFF \
  -DKORVALITH_BENCH=OFF -DKORVALITH_FUZZ=OFF ${KORVALITH_GENERATED_DIR:+-DKORVALITH_GENERATED_DIR="$KORVALITH_GENERATED_DIR"}
cmake --build "$build" -j "$(nproc)"
exec "$build/korvalith" "$@"
