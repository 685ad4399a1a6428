#!/usr/bin/env bash
# Builds the fuzz harnesses and runs each for a bounded time (default 60 s),
# starting from the seed corpora in fuzz/corpus/. Fails on any crash, leak,
# sanitizer report or time-out. New inputs go to a scratch directory, not
# into the repository.  Usage: fuzz/run.sh [SECONDS] [HARNESS...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do harnesses+=("$(basename "$seeds")"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for name in "${harnesses[@]}"; do
  binary="build-fuzz/${name}_fuzz"
  [ -x "$binary" ] || { echo "no harness $binary"; exit 1; }
  mkdir -p "$scratch/$name"
  echo "== $name: ${seconds}s"
  # Allocations the code refuses are part of what is tested, so libFuzzer's
  # own size limit is lifted; the sanitizer still caps them.
  (cd "$scratch" && "$OLDPWD/$binary" "$scratch/$name" "$OLDPWD/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=1000000 \
      -print_final_stats=1 2>&1 | tail -n 12)
done
