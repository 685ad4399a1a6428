#!/usr/bin/env bash
# How CPU time, wall time and peak memory of making an entry with DrevixTool
# grow with the input, against hdiffz (HDiffPatch, in its bsdiff-compatible
# mode, at its default matching), on generated pairs of SIZES MiB (default
# "64 256 1024").
#
#   bench/scale_bench.sh [BUILD_DIR]    (default $BUILD_DIR, else build/)
#
# Each old file is real release content: the corpus pairs' old and new files,
# pair by pair in name order, read again from the first until there are SIZE
# MiB. Its new file is the same bytes with 200 scattered replacements,
# insertions and deletions of 1 byte to 8 KiB (make_scale_pair.py; the same
# bytes on every run). Each round runs `DrevixTool add -q -j 1 PATCH old new`
# on a fresh PATCH and `hdiffz -BSD -p-1 -d -f old new out`, in an order that
# rotates from round to round ($RUNS rounds, default 1: the pairs are large).
# The payload compared is the entry's payloadLength against the BSDIFF40
# patch less its 32-byte header. Every entry made must rebuild the new file
# exactly through DrevixApply, and every hdiffz patch through bspatch.
#
# One size at a time: its pair, the patches and a rebuilt copy take about
# three times SIZE in the scratch directory under /tmp, removed before the
# next size. hdiffz is found as in authoring_bench.sh; without it its columns
# show "-". Figures are medians; CPU time is user + system time.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
runs=${RUNS:-1}
read -r -a sizes <<<"${SIZES:-64 256 1024}"
for size in "${sizes[@]}"; do
  if ! [[ $size =~ ^[1-9][0-9]*$ ]]; then
    echo "SIZES must list whole numbers of MiB, not '$size'" >&2
    exit 2
  fi
done
require_tool python3 python3
require_program "$build/DrevixTool"
require_program "$build/DrevixApply"
find_hdiffz
[ -n "$hdiffz" ] && require_tool bspatch bsdiff

# The content, in an order that does not hang on the locale.
sources=()
while read -r pair; do
  sources+=("$corpus/$pair/old" "$corpus/$pair/new")
done < <(printf '%s\n' "${pairs[@]}" | LC_ALL=C sort)

# run_tool TOOL: one measured run of TOOL on $scratch/old and $scratch/new,
# its payload appended to $scratch/TOOL.size, its output checked.
run_tool() {
  local tool=$1 out="$scratch/patch.$1"
  rm -f "$out" "$scratch/rebuilt"
  case $tool in
    ours)
      measure ours "$build/DrevixTool" add -q -j 1 "$out" "$scratch/old" "$scratch/new"
      payload_length "$out" >>"$scratch/ours.size"
      "$build/DrevixApply" -q "$scratch/old" "$scratch/rebuilt" "$out" ||
        { echo "DrevixApply failed (status $?) on the entry for $size MiB" >&2; exit 1; }
      ;;
    hdz)
      measure hdz "$hdiffz" -BSD -p-1 -d -f "$scratch/old" "$scratch/new" "$out"
      echo $(($(stat -c %s "$out") - 32)) >>"$scratch/hdz.size"
      bspatch "$scratch/old" "$scratch/rebuilt" "$out" ||
        { echo "bspatch failed (status $?) on the hdiffz patch for $size MiB" >&2; exit 1; }
      ;;
  esac
  same_file "$scratch/rebuilt" "$scratch/new"
  rm -f "$out" "$scratch/rebuilt"
}

tools=(ours)
[ -n "$hdiffz" ] && tools+=(hdz)

value() {  # tool kind: the median, or "-" for a tool that did not run
  if [ -s "$scratch/$1.$2" ]; then median "$scratch/$1.$2"; else echo -; fi
}

# Medians per size, kept for the growth from one size to the next.
declare -A seen
v() {  # tool kind: the figure for this size
  echo "${seen[$size.$1.$2]}"
}
grow() {  # tool kind: this size's figure over the previous size's
  ratio_or_dash "${seen[$size.$1.$2]}" "${seen[$previous.$1.$2]}"
}
row() {  # label payload cpu wall rss
  printf '%-9s %10s %8s %8s %8s\n' "$@"
}
two_places() {  # number, or "-"
  if [ "$1" = - ]; then echo -; else awk -v v="$1" 'BEGIN { printf "%.2f\n", v }'; fi
}
rss_mib() {  # KiB, or "-"
  if [ "$1" = - ]; then echo -; else mib "$1" 1024; fi
}

echo "DrevixTool add -j 1 ($build) against hdiffz default (hdz), on pairs made from $corpus:"
echo "median of $runs interleaved runs; cpu = user + system; memory = peak RSS;" \
  "machine: $(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo) GiB RAM, $(nproc) cores"
previous=
for size in "${sizes[@]}"; do
  start=$EPOCHREALTIME
  python3 "$repo/bench/make_scale_pair.py" $((size * 1048576)) "$scratch/old" "$scratch/new" "${sources[@]}"
  made=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { printf "%.1f", e - s }')
  rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss "$scratch"/*.size
  for round in $(seq 1 "$runs"); do
    n=${#tools[@]}
    for k in $(seq 0 $((n - 1))); do run_tool "${tools[$(((k + round) % n))]}"; done
  done
  if [ "$(sort -u "$scratch/ours.size" | wc -l)" -ne 1 ]; then
    echo "warning: $size MiB: DrevixTool made payloads of different sizes: $(sort -u "$scratch/ours.size" | tr '\n' ' ')" >&2
  fi
  for tool in ours hdz; do
    for kind in size cpu time rss; do seen[$size.$tool.$kind]=$(value $tool $kind); done
  done

  echo
  echo "== $size MiB: old $(stat -c %s "$scratch/old") B, new $(stat -c %s "$scratch/new") B, made in $made s"
  row "" "payload B" "cpu s" "wall s" "RSS MiB"
  for tool in ours hdz; do
    row "$tool" "$(v $tool size)" "$(v $tool cpu)" "$(two_places "$(v $tool time)")" "$(rss_mib "$(v $tool rss)")"
  done
  row ours/hdz "$(ratio_or_dash "$(v ours size)" "$(v hdz size)")" "$(ratio_or_dash "$(v ours cpu)" "$(v hdz cpu)")" \
    "$(ratio_or_dash "$(v ours time)" "$(v hdz time)")" "$(ratio_or_dash "$(v ours rss)" "$(v hdz rss)")"

  if [ -n "$previous" ]; then
    line="growth $previous -> $size MiB (input x$(ratio "$size" "$previous")):"
    for tool in "${tools[@]}"; do
      line+=" $tool cpu x$(grow "$tool" cpu), wall x$(grow "$tool" time), RSS x$(grow "$tool" rss);"
    done
    echo "${line%;}"
  fi
  previous=$size
  rm -f "$scratch/old" "$scratch/new"
done
echo
echo "targets at 64 MiB and above: CPU and peak RSS <= 2x hdiffz default; 1 GiB completes on a 24 GiB machine"
