#!/usr/bin/env bash
# Builds the application optimized and without sanitizers, in a folder of its own (the tests'
# sanitizer build stays untouched), and starts it; arguments are passed to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${CORVANTIS_RUN_BUILD_DIR:-build-release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTIS_SANITIZE=OFF \
  -DCORVANTIS_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target corvantis_bundle
exec "$build/Corvantis.app/Contents/MacOS/corvantis" "$@"
