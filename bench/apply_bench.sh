#!/usr/bin/env bash
# Time and peak memory of DrevixApply against bspatch rebuilding each corpus
# pair's new file from the very same bzip2 streams.
#
#   bench/apply_bench.sh [BUILD_DIR]        (default $BUILD_DIR, else build/)
#
# For every pair in bench/corpus (or $CORPUS) a bsdiff patch is made once and
# kept beside the pair (corpus/<pair>/bsdiff.patch); bsdiff_to_patch wraps its
# streams as the one entry of a patch file. DrevixApply also digests the old
# file twice and does the work of digesting a file once more, so its time is
# set against bspatch plus `md5sum old old new`. DrevixApply syncs the new
# file to the disk before it puts it in place, so bspatch's output is synced
# too (`sync -d`, part of the bspatch run). Each run of the three is
# interleaved with the others ($RUNS rounds, default 5, after one warm-up
# round, rotating their order), and the medians are compared. Every output is
# checked against the pair's new file. Outputs go to a directory under /tmp,
# on the file system of DrevixApply's temporary file.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
runs=${RUNS:-5}
require_tool bsdiff bsdiff
require_tool bspatch bsdiff
require_tool md5sum coreutils
require_program "$build/DrevixApply"
require_program "$build/bsdiff_to_patch"

echo "DrevixApply ($build) against bspatch + sync -d + md5sum-3x: median of $runs interleaved runs"
printf '%-14s %7s | %8s %9s %9s %6s | %6s | %8s %9s %6s | %s\n' \
  pair "new MiB" "Drevix s" "bspatch s" "md5sum3 s" ratio "cpu" "Drevix M" "bspatch M" ratio output
for pair in "${pairs[@]}"; do
  dir="$corpus/$pair"
  cached="$dir/bsdiff.patch"
  if [ ! -s "$cached" ] || [ "$dir/old" -nt "$cached" ] || [ "$dir/new" -nt "$cached" ]; then
    echo "  making $pair/bsdiff.patch (once)" >&2
    bsdiff "$dir/old" "$dir/new" "$cached.partial"
    mv "$cached.partial" "$cached"
  fi
  patch="$scratch/$pair.patch"
  "$build/bsdiff_to_patch" "$dir/old" "$dir/new" "$cached" "$patch"

  rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss
  ours="$scratch/new.drevix"
  peer="$scratch/new.bspatch"
  run_ours() { rm -f "$ours"; measure "$1" "$build/DrevixApply" -q "$dir/old" "$ours" "$patch"; same_file "$ours" "$dir/new"; }
  run_peer() {
    rm -f "$peer"
    measure "$1" sh -c 'bspatch "$1" "$2" "$3" && sync -d "$2"' sh "$dir/old" "$peer" "$cached"
    same_file "$peer" "$dir/new"
  }
  run_md5() { measure "$1" md5sum "$dir/old" "$dir/old" "$dir/new"; }
  for round in $(seq 0 "$runs"); do
    # Round 0 warms the page cache and is not counted.
    tag=counted
    [ "$round" -eq 0 ] && tag=warmup
    case $((round % 3)) in
      0) run_ours "ours.$tag"; run_peer "peer.$tag"; run_md5 "md5.$tag" ;;
      1) run_peer "peer.$tag"; run_md5 "md5.$tag"; run_ours "ours.$tag" ;;
      2) run_md5 "md5.$tag"; run_ours "ours.$tag"; run_peer "peer.$tag" ;;
    esac
  done

  t_ours=$(median "$scratch/ours.counted.time")
  t_peer=$(median "$scratch/peer.counted.time")
  t_md5=$(median "$scratch/md5.counted.time")
  c_ours=$(median "$scratch/ours.counted.cpu")
  c_peer=$(median "$scratch/peer.counted.cpu")
  c_md5=$(median "$scratch/md5.counted.cpu")
  m_ours=$(median "$scratch/ours.counted.rss")
  m_peer=$(median "$scratch/peer.counted.rss")
  printf '%-14s %7s | %8.3f %9.3f %9.3f %6s | %6s | %8s %9s %6s | %s\n' \
    "$pair" "$(mib "$(stat -c %s "$dir/new")")" "$t_ours" "$t_peer" "$t_md5" \
    "$(ratio "$t_ours" "$(awk -v a="$t_peer" -v b="$t_md5" 'BEGIN { print a + b }')")" \
    "$(ratio "$c_ours" "$(awk -v a="$c_peer" -v b="$c_md5" 'BEGIN { print a + b }')")" \
    "$(mib "$m_ours" 1024)" "$(mib "$m_peer" 1024)" "$(ratio "$m_ours" "$m_peer")" identical
done
echo "ratio = wall time Drevix / (bspatch + sync -d + md5sum3), target <= 1.0 (cpu: the same with user + system time);"
echo "memory ratio = peak RSS Drevix / bspatch, target <= 1.05"
