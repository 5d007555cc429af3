#!/usr/bin/env bash
# Installs every system package the build and the tests use (with --fuzz, also the fuzzing
# compiler). Quick when all is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3 file
  libgtest-dev libgmock-dev libbenchmark-dev libsqlite3-dev
  libssl-dev nlohmann-json3-dev libicu-dev libxml2-dev libcurl4-openssl-dev
  libjavascriptcoregtk-6.0-dev libglib2.0-dev
  libgif-dev libpng-dev libturbojpeg0-dev
  libwebkitgtk-6.0-dev xvfb xauth
  libgtk-4-dev libx11-dev xdotool dbus-daemon at-spi2-core libatspi2.0-dev
  libcairo2-dev libpango1.0-dev libfontconfig-dev librsvg2-dev fonts-inter fonts-dejavu-core
  nodejs
)
# The clock addon builds against node_api.h: some Node.js packages ship it, Debian's own puts it
# in libnode-dev.
[ -f /usr/include/node/node_api.h ] || packages+=(libnode-dev)
# Only scripts/fuzz.sh asks for clang: libFuzzer comes with it, and 19 is the Debian clang
# that builds C++23's std::expected against GCC 12's library.
[ "${1:-}" = "--fuzz" ] && packages+=(clang-19 libclang-rt-19-dev)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
