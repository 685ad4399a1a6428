#!/usr/bin/env bash
# Size, time and peak memory of making an entry with DrevixTool against
# making a patch with bsdiff, for every corpus pair.
#
#   bench/authoring_bench.sh [BUILD_DIR]    (default $BUILD_DIR, else build/)
#
# Each round runs `DrevixTool add -q -j 1 PATCH old new` on a fresh PATCH and
# `bsdiff old new out`, in alternating order ($RUNS rounds, default 3; nothing
# is cached). The payload compared is the entry's payloadLength against the
# bsdiff patch less its 32-byte header: the same three bzip2 streams in both.
# Every entry made must rebuild the new file exactly through DrevixApply.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
runs=${RUNS:-3}
require_tool bsdiff bsdiff
require_program "$build/DrevixTool"
require_program "$build/DrevixApply"

# The entry's payloadLength: bytes 16+80 to 16+88 of a one-entry patch file,
# little-endian, decoded byte by byte.
payload_length() {
  od -An -v -tu1 -j 96 -N 8 "$1" | awk '{ for (i = 1; i <= NF; ++i) b[n++] = $i }
    END { if (n != 8) exit 1; v = 0; for (i = 7; i >= 0; --i) v = v * 256 + b[i]; printf "%.0f\n", v }'
}

echo "DrevixTool add -j 1 ($build) against bsdiff: median of $runs interleaved runs"
printf '%-14s | %10s %10s %6s | %8s %8s %6s | %6s | %8s %8s %6s | %s\n' \
  pair "payload B" "bsdiff B" ratio "Drevix s" "bsdiff s" ratio cpu "Drevix M" "bsdiff M" ratio rebuilt
for pair in "${pairs[@]}"; do
  dir="$corpus/$pair"
  rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss "$scratch"/*.size
  patch="$scratch/$pair.patch"
  peer="$scratch/$pair.bsdiff"
  run_ours() {
    rm -f "$patch"
    measure ours "$build/DrevixTool" add -q -j 1 "$patch" "$dir/old" "$dir/new"
    payload_length "$patch" >>"$scratch/ours.size"
    rm -f "$scratch/rebuilt"
    "$build/DrevixApply" -q "$dir/old" "$scratch/rebuilt" "$patch" ||
      { echo "DrevixApply failed (status $?) on the entry for $pair" >&2; exit 1; }
    same_file "$scratch/rebuilt" "$dir/new"
  }
  run_peer() {
    rm -f "$peer"
    measure peer bsdiff "$dir/old" "$dir/new" "$peer"
    echo $(($(stat -c %s "$peer") - 32)) >>"$scratch/peer.size"
  }
  for round in $(seq 1 "$runs"); do
    if [ $((round % 2)) -eq 1 ]; then run_ours; run_peer; else run_peer; run_ours; fi
  done
  if [ "$(sort -u "$scratch/ours.size" | wc -l)" -ne 1 ]; then
    echo "warning: $pair: DrevixTool made payloads of different sizes: $(sort -u "$scratch/ours.size" | tr '\n' ' ')" >&2
  fi

  s_ours=$(median "$scratch/ours.size")
  s_peer=$(median "$scratch/peer.size")
  t_ours=$(median "$scratch/ours.time")
  t_peer=$(median "$scratch/peer.time")
  c_ours=$(median "$scratch/ours.cpu")
  c_peer=$(median "$scratch/peer.cpu")
  m_ours=$(median "$scratch/ours.rss")
  m_peer=$(median "$scratch/peer.rss")
  printf '%-14s | %10s %10s %6s | %8.2f %8.2f %6s | %6s | %8s %8s %6s | %s\n' \
    "$pair" "$s_ours" "$s_peer" "$(ratio "$s_ours" "$s_peer")" \
    "$t_ours" "$t_peer" "$(ratio "$t_ours" "$t_peer")" "$(ratio "$c_ours" "$c_peer")" \
    "$(mib "$m_ours" 1024)" "$(mib "$m_peer" 1024)" "$(ratio "$m_ours" "$m_peer")" exact
done
echo "targets: payload ratio <= 0.94, wall time ratio <= 0.5 (cpu: user + system time), memory ratio (peak RSS) <= 1.0"
