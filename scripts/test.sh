#!/usr/bin/env bash
# Builds everything and runs every test through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${CORVANTIS_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja >/dev/null
cmake --build "$build" --parallel "$(nproc)"
# The web view's and the GTK backend's own tests need a display: one Xvfb serves the whole run,
# started here and stopped by its pid. Xvfb picks a free display number and reports it.
if [ -z "${DISPLAY:-}" ]; then
  display_file=$(mktemp)
  Xvfb -displayfd 1 -screen 0 1920x1080x24 -nolisten tcp >"$display_file" 2>/dev/null &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$display_file"' EXIT
  for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$display_file")"
fi
# The interface's accessibility is read over AT-SPI, which needs a D-Bus session: the run gets
# one of its own (its bus and the accessibility services it starts end with it).
session=()
[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && session=(dbus-run-session --)
"${session[@]}" ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"
