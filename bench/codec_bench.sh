#!/usr/bin/env bash
# Payload of DrevixTool's entries in each codec choice against the smallest
# patch of the peers at their best settings, for every corpus pair, and the
# CPU time of making and of applying them.
#
#   bench/codec_bench.sh [BUILD_DIR]    (default $BUILD_DIR, else build/)
#
# For each pair, side by side: `DrevixTool add -q -j 1 --codec C` for C in
# bzip2 (today's entries), best and zstd; hdiffz-lzma (HDiffPatch with its
# lzma2 compressor, -c-lzma2-9-16m) at each of -m-2 ... -m-9, -m-3 -block-0
# and -SD, the smallest kept; `zstd --patch-from` at -19 --long and at
# --ultra -22 --long, the smaller kept; xdelta3 -9 -S djw when installed;
# bsdiff. Every patch is applied and must rebuild the new file exactly. The
# entries' payload is their payloadLength; a peer's is its file size (less
# bsdiff's 32-byte header). The best peer of a pair is the smallest of all
# of theirs.
#
# CPU is user + system time: of each add, and of $APPLY_RUNS (default 3)
# DrevixApply runs of each entry. HALF=tune (or report, neardup) runs one
# half of the corpus only; PAIRS="a b" names the pairs. Peers that are not
# found have their columns skipped.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
setup_common
apply_runs=${APPLY_RUNS:-3}
require_tool bsdiff bsdiff
require_tool bspatch bsdiff
require_program "$build/DrevixTool"
require_program "$build/DrevixApply"
find_peer hdiffz_lzma HDIFFZ_LZMA hdiffz-lzma
find_peer hpatchz_lzma HPATCHZ_LZMA hpatchz-lzma
zstd_bin=$(command -v zstd || true)
xdelta=$(command -v xdelta3 || true)
[ -n "$zstd_bin" ] || echo "zstd not found: its columns are skipped" >&2
[ -n "$xdelta" ] || echo "xdelta3 not found: its columns are skipped" >&2

if [ -n "${PAIRS:-}" ]; then
  read -r -a pairs <<<"$PAIRS"
elif [ -n "${HALF:-}" ]; then
  chosen=()
  for pair in "${pairs[@]}"; do [ "$(cat "$corpus/$pair/half" 2>/dev/null)" = "$HALF" ] && chosen+=("$pair"); done
  pairs=("${chosen[@]}")
else
  # The release pairs: the generated near-duplicates count for neither half.
  chosen=()
  for pair in "${pairs[@]}"; do [ "$(cat "$corpus/$pair/half" 2>/dev/null)" != neardup ] && chosen+=("$pair"); done
  pairs=("${chosen[@]}")
fi

cpu_of() {  # the CPU seconds measure last appended for NAME
  tail -n 1 "$scratch/$1.cpu"
}

# ours CODEC DIR PAIR: prints "payload addcpu applycpu"
ours() {
  local codec=$1 dir=$2 out="$scratch/ours.$1"
  rm -f "$out" "$scratch/rebuilt"
  measure "add.$codec" "$build/DrevixTool" add -q -j 1 --codec "$codec" "$out" "$dir/old" "$dir/new"
  local add_cpu applied=0 i
  add_cpu=$(cpu_of "add.$codec")
  for ((i = 0; i < apply_runs; ++i)); do
    rm -f "$scratch/rebuilt"
    measure "apply.$codec" "$build/DrevixApply" -q "$dir/old" "$scratch/rebuilt" "$out"
    applied=$(awk -v a="$applied" -v b="$(cpu_of "apply.$codec")" 'BEGIN { print a + b }')
  done
  same_file "$scratch/rebuilt" "$dir/new"
  echo "$(payload_length "$out") $add_cpu $applied"
}

# smallest NAME SIZE: keeps the smaller of $best_size and SIZE
keep_smallest() {
  if [ "$2" -lt "$best_size" ]; then
    best_size=$2
    best_name=$1
  fi
}

peer_hdiffz() {  # DIR: the smallest hdiffz-lzma patch over its settings, checked
  local dir=$1 out="$scratch/hdz" size smallest=-1 setting
  for setting in "-m-2" "-m-3" "-m-4" "-m-5" "-m-6" "-m-7" "-m-8" "-m-9" "-m-3 -block-0" "-SD"; do
    rm -f "$out"
    # shellcheck disable=SC2086
    "$hdiffz_lzma" $setting -p-1 -d -f -c-lzma2-9-16m "$dir/old" "$dir/new" "$out" >/dev/null 2>&1 || continue
    size=$(stat -c %s "$out")
    if [ "$smallest" -lt 0 ] || [ "$size" -lt "$smallest" ]; then
      smallest=$size
      cp "$out" "$scratch/hdz.best"
    fi
  done
  if [ -n "$hpatchz_lzma" ] && [ "$smallest" -ge 0 ]; then
    rm -f "$scratch/rebuilt"
    "$hpatchz_lzma" -f "$dir/old" "$scratch/hdz.best" "$scratch/rebuilt" >/dev/null
    same_file "$scratch/rebuilt" "$dir/new"
  fi
  echo "$smallest"
}

peer_zstd() {  # DIR: the smaller zstd --patch-from patch, checked
  local dir=$1 out="$scratch/zst" size smallest=-1 level long=27
  local old_size
  old_size=$(stat -c %s "$dir/old")
  while [ $((1 << long)) -lt "$old_size" ]; do long=$((long + 1)); done
  for level in "-19" "--ultra -22"; do
    rm -f "$out"
    # shellcheck disable=SC2086
    "$zstd_bin" -q $level --long=$long --patch-from="$dir/old" "$dir/new" -o "$out"
    size=$(stat -c %s "$out")
    if [ "$smallest" -lt 0 ] || [ "$size" -lt "$smallest" ]; then
      smallest=$size
      cp "$out" "$scratch/zst.best"
    fi
  done
  rm -f "$scratch/rebuilt"
  "$zstd_bin" -q -d --long=$long --patch-from="$dir/old" "$scratch/zst.best" -o "$scratch/rebuilt"
  same_file "$scratch/rebuilt" "$dir/new"
  echo "$smallest"
}

peer_xdelta() {  # DIR
  local dir=$1 out="$scratch/xd"
  rm -f "$out" "$scratch/rebuilt"
  "$xdelta" -9 -S djw -f -e -s "$dir/old" "$dir/new" "$out"
  "$xdelta" -f -d -s "$dir/old" "$out" "$scratch/rebuilt"
  same_file "$scratch/rebuilt" "$dir/new"
  stat -c %s "$out"
}

peer_bsdiff() {  # DIR
  local dir=$1 out="$scratch/bsd"
  rm -f "$out" "$scratch/rebuilt"
  bsdiff "$dir/old" "$dir/new" "$out"
  bspatch "$dir/old" "$scratch/rebuilt" "$out"
  same_file "$scratch/rebuilt" "$dir/new"
  echo $(($(stat -c %s "$out") - 32))
}

printf '%-16s %10s %10s %10s %10s %-8s %7s %7s %7s\n' pair bzip2 best zstd "best peer" peer "bz/peer" \
  "best/p" "zstd/p"
sum_bz=0 sum_best=0 sum_zstd=0 sum_peer=0 worst_pair="" worst_ratio=0 over=0
sum_add_bz=0 sum_add_best=0 sum_add_zstd=0 sum_apply_bz=0 sum_apply_best=0 sum_apply_zstd=0
for pair in "${pairs[@]}"; do
  dir="$corpus/$pair"
  read -r bz add_bz apply_bz < <(ours bzip2 "$dir")
  read -r best add_best apply_best < <(ours best "$dir")
  read -r zs add_zs apply_zs < <(ours zstd "$dir")
  best_size=$(peer_bsdiff "$dir")
  best_name=bsdiff
  if [ -n "$hdiffz_lzma" ]; then keep_smallest hdiffz "$(peer_hdiffz "$dir")"; fi
  if [ -n "$zstd_bin" ]; then keep_smallest zstd "$(peer_zstd "$dir")"; fi
  if [ -n "$xdelta" ]; then keep_smallest xdelta3 "$(peer_xdelta "$dir")"; fi
  r_best=$(ratio "$best" "$best_size")
  printf '%-16s %10d %10d %10d %10d %-8s %7s %7s %7s\n' "$pair" "$bz" "$best" "$zs" "$best_size" "$best_name" \
    "$(ratio "$bz" "$best_size")" "$r_best" "$(ratio "$zs" "$best_size")"
  # The pair's bound: 1.02x its best peer, 1.25x where that patch is under 4 KiB.
  bound=1.02
  [ "$best_size" -lt 4096 ] && bound=1.25
  if awk -v r="$r_best" -v b="$bound" 'BEGIN { exit !(r > b) }'; then over=$((over + 1)); fi
  if awk -v r="$r_best" -v w="$worst_ratio" 'BEGIN { exit !(r > w) }'; then worst_ratio=$r_best worst_pair=$pair; fi
  sum_bz=$((sum_bz + bz)) sum_best=$((sum_best + best)) sum_zstd=$((sum_zstd + zs)) sum_peer=$((sum_peer + best_size))
  sum_add_bz=$(awk -v a="$sum_add_bz" -v b="$add_bz" 'BEGIN { print a + b }')
  sum_add_best=$(awk -v a="$sum_add_best" -v b="$add_best" 'BEGIN { print a + b }')
  sum_add_zstd=$(awk -v a="$sum_add_zstd" -v b="$add_zs" 'BEGIN { print a + b }')
  sum_apply_bz=$(awk -v a="$sum_apply_bz" -v b="$apply_bz" 'BEGIN { print a + b }')
  sum_apply_best=$(awk -v a="$sum_apply_best" -v b="$apply_best" 'BEGIN { print a + b }')
  sum_apply_zstd=$(awk -v a="$sum_apply_zstd" -v b="$apply_zs" 'BEGIN { print a + b }')
done
printf '%-16s %10d %10d %10d %10d %-8s %7s %7s %7s\n' total "$sum_bz" "$sum_best" "$sum_zstd" "$sum_peer" "" \
  "$(ratio "$sum_bz" "$sum_peer")" "$(ratio "$sum_best" "$sum_peer")" "$(ratio "$sum_zstd" "$sum_peer")"
echo "worst pair for best: $worst_pair at ${worst_ratio}x its best peer; $over pairs above their bound" \
  "(1.02x, 1.25x under 4 KiB)"
echo "add CPU (s):   bzip2 $sum_add_bz, best $sum_add_best ($(ratio "$sum_add_best" "$sum_add_bz")x)," \
  "zstd $sum_add_zstd ($(ratio "$sum_add_zstd" "$sum_add_bz")x)"
echo "apply CPU (s, $apply_runs runs each): bzip2 $sum_apply_bz, best $sum_apply_best" \
  "($(ratio "$sum_apply_best" "$sum_apply_bz")x), zstd $sum_apply_zstd ($(ratio "$sum_apply_zstd" "$sum_apply_bz")x)"
