#!/usr/bin/env bash
# Builds what the benchmarks need, fetches the corpus when it is missing and
# runs every benchmark, keeping a copy of the output in bench/results/.
#
#   bench/run_all.sh [BUILD_DIR]     (default $BUILD_DIR, else build/)
#
# BUILD_DIR must already be configured; for a build that disturbs no other:
#   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release
#   bench/run_all.sh build-bench
# RUNS is passed on to the scripts (their own defaults otherwise).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"

targets=(md5_bench bsdiff_to_patch DrevixApply DrevixTool)
have_gio=0
if pkg-config --exists gio-unix-2.0 2>/dev/null; then
  targets+=(Kantelo gio_app_lookup)
  have_gio=1
fi
cmake --build "$build" -j2 --target "${targets[@]}"

if ! ls "$repo"/bench/corpus/*/new >/dev/null 2>&1 && [ -z "${CORPUS:-}" ]; then
  "$repo/bench/fetch_corpus.sh"
fi
if ! ls "$repo"/bench/corpus/trees/*/ >/dev/null 2>&1 && [ -z "${TREES:-}" ]; then
  "$repo/bench/fetch_corpus.sh" --trees
fi

mkdir -p "$repo/bench/results"
log="$repo/bench/results/$(date +%Y%m%d-%H%M%S).txt"
{
  echo "== md5_bench"
  "$build/md5_bench" --benchmark_report_aggregates_only=true
  echo
  echo "== apply_bench.sh"
  "$repo/bench/apply_bench.sh" "$build"
  echo
  echo "== authoring_bench.sh"
  "$repo/bench/authoring_bench.sh" "$build"
  echo
  echo "== scale_bench.sh"
  "$repo/bench/scale_bench.sh" "$build"
  echo
  echo "== tree_bench.sh"
  "$repo/bench/tree_bench.sh" "$build"
  echo
  echo "== kantelo_bench.sh"
  if [ "$have_gio" -eq 1 ]; then
    "$repo/bench/kantelo_bench.sh" "$build"
  else
    echo "skipped: gio-unix-2.0 (libglib2.0-dev) is not installed"
  fi
} 2>&1 | tee "$log"
echo "saved in $log"
