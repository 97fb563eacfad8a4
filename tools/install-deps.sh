#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the test bed need.
set -euo pipefail
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev lld pkg-config python3
      libsdl2-dev zlib1g-dev libtoml11-dev libfmt-dev libstb-dev liblzma-dev
      libzstd-dev libflac-dev libepoxy-dev libgtest-dev libgmock-dev libbenchmark-dev
      gcc-mipsel-linux-gnu binutils-mipsel-linux-gnu mame-tools
      xvfb xauth libgl1-mesa-dri mesa-utils libx11-dev nlohmann-json3-dev libssl-dev
      xdelta3)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
