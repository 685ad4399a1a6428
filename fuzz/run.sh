#!/usr/bin/env bash
# Builds the fuzz harnesses and runs each for a bounded time (default 60 s),
# starting from the seed corpora in fuzz/corpus/. Fails on any crash, leak,
# sanitizer report or time-out. New inputs go to a scratch directory, not
# into the repository. Harnesses run side by side, as many as there are
# cores ($FUZZ_JOBS to choose).  Usage: fuzz/run.sh [SECONDS] [HARNESS...]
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
# Harnesses run side by side, one a core, each for the whole time given.
jobs=${FUZZ_JOBS:-$(nproc)}
run_one() {
  local name=$1 status=0
  # Allocations the code refuses are part of what is tested, so libFuzzer's
  # own size limit is lifted; the sanitizer still caps them.
  (cd "$scratch/$name" && "$repo/build-fuzz/${name}_fuzz" "$scratch/$name/new" "$repo/fuzz/corpus/$name" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -malloc_limit_mb=1000000 \
      -print_final_stats=1) >"$scratch/$name.log" 2>&1 || status=$?
  echo "$status" >"$scratch/$name.status"
}
repo=$PWD
running=0
for name in "${harnesses[@]}"; do
  [ -x "build-fuzz/${name}_fuzz" ] || { echo "no harness build-fuzz/${name}_fuzz"; exit 1; }
  mkdir -p "$scratch/$name/new"
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
failed=0
for name in "${harnesses[@]}"; do
  echo "== $name: ${seconds}s"
  tail -n 12 "$scratch/$name.log"
  [ "$(cat "$scratch/$name.status")" = 0 ] || failed=1
done
exit "$failed"
