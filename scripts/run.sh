#!/usr/bin/env bash
# Builds the application and starts it; arguments are passed to it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${CORVANTIS_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target corvantis_bundle
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}
exec "$build/Corvantis.app/Contents/MacOS/corvantis" "$@"
