#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with clang and libFuzzer, and runs each for a while, starting
# from its seeds. Usage: scripts/fuzz.sh [seconds per target, default 60] [target name...]
# Corpora and crash inputs stay in build-fuzz/corpus/<name> and build-fuzz/crashes/<name>; replay
# a crash input with build-fuzz/fuzz_<name>_seeds <file>, or with the test build's runner.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --fuzz
seconds=${1:-60}
shift || true
build=${CORVANTIS_FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-19 CXX=clang++-19 cmake -S . -B "$build" -G Ninja -DCORVANTIS_FUZZ=ON \
  -DCORVANTIS_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in fuzz/*Fuzz.cpp; do
    stem=$(basename "$source" Fuzz.cpp)
    names+=("$(echo "$stem" | sed -E 's/([a-z0-9])([A-Z])/\1_\2/g' | tr '[:upper:]' '[:lower:]')")
  done
fi
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name" "fuzz_${name}_seeds"); done
cmake --build "$build" --parallel "${CORVANTIS_FUZZ_JOBS:-5}" --target "${targets[@]}"
status=0
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  "$build/fuzz_${name}_seeds" --write "$corpus"
  echo "== $name: ${seconds}s"
  # Leaks are checked at exit by LeakSanitizer, with the suite's suppressions.
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 \
    -artifact_prefix="$crashes/" -print_final_stats=1 "$corpus" || status=1
done
exit $status
