#!/usr/bin/env bash
# CPU time, wall time and peak memory of DrevixApply against bspatch and
# hpatchz (HDiffPatch) rebuilding each pair's new file from the very same
# bsdiff streams.
#
#   bench/apply_bench.sh [BUILD_DIR]        (default $BUILD_DIR, else build/)
#
# Pairs: every pair of bench/corpus (or $CORPUS), whose bsdiff patch is made
# once and kept beside it (corpus/<pair>/bsdiff.patch), and generated pairs
# of $SCALE_SIZES MiB (default "256 1024"; real release content repeated,
# 200 scattered edits, make_scale_pair.py), whose bsdiff-format patch is
# made by `hdiffz -BSD`, since bsdiff itself needs 17 times the file in
# memory. bsdiff_to_patch wraps the streams as the one entry of a patch
# file, so all three tools decode the same streams.
#
# DrevixApply digests the old file and the new content and syncs the new
# file before it puts it in place; the peers digest nothing, and their
# output is synced too (`sync -d`, part of their run). Each run of the three
# is interleaved with the others ($RUNS rounds, default 5, 3 for generated
# pairs, after one warm-up round, rotating their order), and the medians are
# compared. Every output is checked against the pair's new file. Outputs go
# to a directory under /tmp, on the file system of DrevixApply's temporary
# file.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
require_tool bsdiff bsdiff
require_tool bspatch bsdiff
require_program "$build/DrevixApply"
require_program "$build/bsdiff_to_patch"
find_hdiffz
hpatchz=
if [ -n "$hdiffz" ] && [ -x "$(dirname "$hdiffz")/hpatchz" ]; then
  hpatchz=$(dirname "$hdiffz")/hpatchz
else
  echo "hpatchz not found beside hdiffz: its columns and the generated pairs are skipped" >&2
fi
read -r -a scale_sizes <<<"${SCALE_SIZES:-256 1024}"

# pair DIR NAME RUNS: one row of the table for the pair in DIR, whose
# bsdiff-format patch is DIR/bsdiff.patch.
bench_pair() {
  local dir=$1 name=$2 runs=$3
  local patch="$scratch/$name.patch" ours="$scratch/new.drevix" bsp="$scratch/new.bspatch" hpz="$scratch/new.hpatchz"
  "$build/bsdiff_to_patch" "$dir/old" "$dir/new" "$dir/bsdiff.patch" "$patch"
  rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss
  run_ours() { rm -f "$ours"; measure "$1" "$build/DrevixApply" -q "$dir/old" "$ours" "$patch"; same_file "$ours" "$dir/new"; }
  run_bspatch() {
    rm -f "$bsp"
    measure "$1" sh -c 'bspatch "$1" "$2" "$3" && sync -d "$2"' sh "$dir/old" "$bsp" "$dir/bsdiff.patch"
    same_file "$bsp" "$dir/new"
  }
  run_hpatchz() {
    [ -n "$hpatchz" ] || return 0
    rm -f "$hpz"
    measure "$1" sh -c '"$0" -f "$1" "$2" "$3" >/dev/null && sync -d "$3"' "$hpatchz" "$dir/old" "$dir/bsdiff.patch" "$hpz"
    same_file "$hpz" "$dir/new"
  }
  local round tag
  for round in $(seq 0 "$runs"); do
    # Round 0 warms the page cache and is not counted.
    tag=counted
    [ "$round" -eq 0 ] && tag=warmup
    case $((round % 3)) in
      0) run_ours "ours.$tag"; run_bspatch "bsp.$tag"; run_hpatchz "hpz.$tag" ;;
      1) run_bspatch "bsp.$tag"; run_hpatchz "hpz.$tag"; run_ours "ours.$tag" ;;
      2) run_hpatchz "hpz.$tag"; run_ours "ours.$tag"; run_bspatch "bsp.$tag" ;;
    esac
  done
  rm -f "$ours" "$bsp" "$hpz" "$patch"
  fig() { if [ -s "$scratch/$1.counted.$2" ]; then median "$scratch/$1.counted.$2"; else echo -; fi; }
  local c_ours c_bsp c_hpz t_ours t_hpz m_ours m_bsp m_hpz
  c_ours=$(fig ours cpu) c_bsp=$(fig bsp cpu) c_hpz=$(fig hpz cpu)
  t_ours=$(fig ours time) t_hpz=$(fig hpz time)
  m_ours=$(fig ours rss) m_bsp=$(fig bsp rss) m_hpz=$(fig hpz rss)
  printf '%-14s %8s | %6s %6s %6s | %6s %6s | %6s %6s %6s | %6s %6s %6s\n' \
    "$name" "$(mib "$(stat -c %s "$dir/new")")" "$c_ours" "$c_bsp" "$c_hpz" \
    "$(ratio_or_dash "$c_ours" "$c_bsp")" "$(ratio_or_dash "$c_ours" "$c_hpz")" \
    "$(printf '%.2f' "$t_ours")" "$( [ "$t_hpz" = - ] && echo - || printf '%.2f' "$t_hpz")" \
    "$(ratio_or_dash "$t_ours" "$t_hpz")" \
    "$(mib "$m_ours" 1024)" "$(mib "$m_bsp" 1024)" "$( [ "$m_hpz" = - ] && echo - || mib "$m_hpz" 1024)"
}

echo "DrevixApply ($build) against bspatch and hpatchz on the same streams, each output synced;"
echo "median of interleaved runs ($(nproc) cores); cpu = user + system seconds, wall in seconds, rss = peak MiB"
printf '%-14s %8s | %6s %6s %6s | %6s %6s | %6s %6s %6s | %6s %6s %6s\n' \
  pair "new MiB" "cpu" "bsp" "hpz" "/bsp" "/hpz" "wall" "hpz" "/hpz" "rss" "bsp" "hpz"
for pair in "${pairs[@]}"; do
  dir="$corpus/$pair"
  cached="$dir/bsdiff.patch"
  if [ ! -s "$cached" ] || [ "$dir/old" -nt "$cached" ] || [ "$dir/new" -nt "$cached" ]; then
    echo "  making $pair/bsdiff.patch (once)" >&2
    bsdiff "$dir/old" "$dir/new" "$cached.partial"
    mv "$cached.partial" "$cached"
  fi
  bench_pair "$dir" "$pair" "${RUNS:-5}"
done

if [ -n "$hpatchz" ]; then
  sources=()
  for pair in "${pairs[@]}"; do sources+=("$corpus/$pair/old" "$corpus/$pair/new"); done
  generated="$scratch/generated"
  mkdir -p "$generated"
  for size in "${scale_sizes[@]}"; do
    python3 "$repo/bench/make_scale_pair.py" $((size * 1048576)) "$generated/old" "$generated/new" "${sources[@]}"
    "$hdiffz" -BSD -p-1 -d -f "$generated/old" "$generated/new" "$generated/bsdiff.patch" >/dev/null
    bench_pair "$generated" "made-${size}M" "${RUNS:-3}"
  done
  rm -rf "$generated"
fi
echo "targets: cpu <= 1.0x bspatch on every corpus pair, <= 2.0x hpatchz at 256 MiB and 1 GiB;"
echo "wall <= 1.0x hpatchz on 2 idle cores; peak RSS <= 32 MiB at any size"
