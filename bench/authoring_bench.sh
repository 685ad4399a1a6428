#!/usr/bin/env bash
# Size, CPU time and peak memory of making an entry with DrevixTool against
# making a patch with bsdiff and with hdiffz (HDiffPatch, in its
# bsdiff-compatible mode) at its default matching and at its densest, for
# every corpus pair, half by half.
#
#   bench/authoring_bench.sh [BUILD_DIR]    (default $BUILD_DIR, else build/)
#
# Each round runs `DrevixTool add -q -j 1 PATCH old new` on a fresh PATCH,
# `bsdiff old new out`, `hdiffz -BSD -p-1 -d -f old new out` and
# `hdiffz -BSD -p-1 -d -m-3 -block-0 -f old new out`, in an order that
# rotates from round to round ($RUNS rounds, default 3; nothing is cached).
# The payload compared is the entry's payloadLength against each BSDIFF40
# patch less its 32-byte header: the same three bzip2 streams in all of them.
# Every entry made must rebuild the new file exactly through DrevixApply, and
# every peer patch through bspatch.
#
# hdiffz is taken from $HDIFFZ, else from PATH, else from ../shared/peers/
# beside the tree; without it its columns show "-". HALF=tune (or report,
# neardup) runs one half of the corpus only. Figures are medians; CPU time is
# user + system time, which suffers less than wall time when other work
# shares the machine.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
runs=${RUNS:-3}
require_tool bsdiff bsdiff
require_tool bspatch bsdiff
require_program "$build/DrevixTool"
require_program "$build/DrevixApply"

find_hdiffz

# run_tool TOOL DIR PAIR: one measured run of TOOL on the pair in DIR, its
# payload appended to $scratch/TOOL.size, its output checked.
run_tool() {
  local tool=$1 dir=$2 pair=$3 out="$scratch/$pair.$1"
  rm -f "$out" "$scratch/rebuilt"
  case $tool in
    ours)
      measure ours "$build/DrevixTool" add -q -j 1 "$out" "$dir/old" "$dir/new"
      payload_length "$out" >>"$scratch/ours.size"
      "$build/DrevixApply" -q "$dir/old" "$scratch/rebuilt" "$out" ||
        { echo "DrevixApply failed (status $?) on the entry for $pair" >&2; exit 1; }
      ;;
    bsdiff) measure bsdiff bsdiff "$dir/old" "$dir/new" "$out" ;;
    hdz) measure hdz "$hdiffz" -BSD -p-1 -d -f "$dir/old" "$dir/new" "$out" ;;
    hdzdense) measure hdzdense "$hdiffz" -BSD -p-1 -d -m-3 -block-0 -f "$dir/old" "$dir/new" "$out" ;;
  esac
  if [ "$tool" != ours ]; then
    echo $(($(stat -c %s "$out") - 32)) >>"$scratch/$tool.size"
    bspatch "$dir/old" "$scratch/rebuilt" "$out" ||
      { echo "bspatch failed (status $?) on the $tool patch for $pair" >&2; exit 1; }
  fi
  same_file "$scratch/rebuilt" "$dir/new"
  rm -f "$out"
}

tools=(ours bsdiff)
[ -n "$hdiffz" ] && tools+=(hdz hdzdense)

# Totals per half, for the ratios over the whole half.
declare -A total
add_total() {  # half key value
  total[$1.$2]=$(awk -v a="${total[$1.$2]:-0}" -v b="$3" 'BEGIN { printf "%.6f\n", a + b }')
}
value() {  # tool kind: the median, or "-" for a tool that did not run
  if [ -s "$scratch/$1.$2" ]; then median "$scratch/$1.$2"; else echo -; fi
}

header() {
  printf '%-16s %7s | %9s %7s %7s %7s | %7s %7s %7s | %6s %7s %7s | %s\n' pair "old MiB" "payload B" "/bsdiff" \
    "/hdz" "/dense" "cpu s" "/bsdiff" "/hdz" "MiB" "/bsdiff" "/hdz" "bsdiff B, hdz B, dense B"
}

echo "DrevixTool add -j 1 ($build) against bsdiff, hdiffz default (hdz) and hdiffz -m-3 -block-0 (dense):"
echo "median of $runs interleaved runs; cpu = user + system; memory = peak RSS"
# The tuning half first, then the reporting half, then anything else.
halves=$(for pair in "${pairs[@]}"; do cat "$corpus/$pair/half" 2>/dev/null || echo unlabelled; done |
  sort -u | awk '{ print ($1 == "tune" ? 0 : $1 == "report" ? 1 : 2), $1 }' | sort | cut -d' ' -f2)
for half in $halves; do
  [ -n "${HALF:-}" ] && [ "$half" != "$HALF" ] && continue
  echo
  echo "== $half half"
  header
  for pair in "${pairs[@]}"; do
    [ "$(cat "$corpus/$pair/half" 2>/dev/null || echo unlabelled)" = "$half" ] || continue
    dir="$corpus/$pair"
    rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss "$scratch"/*.size
    for round in $(seq 1 "$runs"); do
      n=${#tools[@]}
      for k in $(seq 0 $((n - 1))); do run_tool "${tools[$(((k + round) % n))]}" "$dir" "$pair"; done
    done
    if [ "$(sort -u "$scratch/ours.size" | wc -l)" -ne 1 ]; then
      echo "warning: $pair: DrevixTool made payloads of different sizes: $(sort -u "$scratch/ours.size" | tr '\n' ' ')" >&2
    fi
    for tool in ours bsdiff hdz hdzdense; do
      for kind in size cpu rss; do eval "${kind}_$tool=\$(value $tool $kind)"; done
    done
    printf '%-16s %7s | %9s %7s %7s %7s | %7s %7s %7s | %6s %7s %7s | %s\n' "$pair" \
      "$(mib "$(stat -c %s "$dir/old")")" \
      "$size_ours" "$(ratio "$size_ours" "$size_bsdiff")" "$(ratio_or_dash "$size_ours" "$size_hdz")" \
      "$(ratio_or_dash "$size_ours" "$size_hdzdense")" \
      "$cpu_ours" "$(ratio "$cpu_ours" "$cpu_bsdiff")" "$(ratio_or_dash "$cpu_ours" "$cpu_hdz")" \
      "$(mib "$rss_ours" 1024)" "$(ratio "$rss_ours" "$rss_bsdiff")" "$(ratio_or_dash "$rss_ours" "$rss_hdz")" \
      "$size_bsdiff, $size_hdz, $size_hdzdense"
    for tool in ours bsdiff hdz hdzdense; do
      for kind in size cpu; do
        v=$(value $tool $kind)
        [ "$v" != - ] && add_total "$half" "$tool.$kind" "$v"
      done
    done
  done
  t() { echo "${total[$half.$1]:--}"; }
  printf '%-16s %7s | %9.0f %7s %7s %7s | %7.2f %7s %7s |\n' "total ($half)" "" \
    "$(t ours.size)" "$(ratio "$(t ours.size)" "$(t bsdiff.size)")" "$(ratio_or_dash "$(t ours.size)" "$(t hdz.size)")" \
    "$(ratio_or_dash "$(t ours.size)" "$(t hdzdense.size)")" \
    "$(t ours.cpu)" "$(ratio "$(t ours.cpu)" "$(t bsdiff.cpu)")" "$(ratio_or_dash "$(t ours.cpu)" "$(t hdz.cpu)")"
done
echo
echo "targets on every pair: payload <= 1.0x bsdiff and dense, <= 0.95x dense where bsdiff's is 4 KiB or more," \
  "<= 0.85x bsdiff in total; cpu <= 1.0x hdz; memory <= 1.0x bsdiff; near-duplicates: payload <= 1.02x hdz"
