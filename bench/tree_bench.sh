#!/usr/bin/env bash
# One patch file for a whole release tree: its size, time and peak memory with
# DrevixTool add --tree on one and on two threads, against a bsdiff patch for
# every changed file.
#
#   bench/tree_bench.sh [BUILD_DIR]    (default $BUILD_DIR, else build/)
#
# Each folder of bench/corpus/trees/<name>/ holds releases of one package
# (bench/fetch_corpus.sh --trees); the highest version is the new release,
# the others are old ones. Rounds of `add -q -j 1 --tree` and `add -q -j 2
# --tree` alternate ($RUNS rounds, default 3, medians shown). The peer is
# bsdiff run once on every distinct pair of old and new content of a changed
# file, one after the other; its size is the sum of the patch files. The
# second peer is HDiffPatch's directory mode, one directory patch from each
# old release ($HDIFFZ_DIR, else hdiffz-dir on PATH or in ../shared/peers/;
# skipped, saying so, without it), each checked by applying it with
# hpatchz-dir beside it. The patch made must pass verify --tree, and
# DrevixApply must turn every old file into the new one or find no entry for
# it (a conflict, or a file that stays as it is): the count of those is shown.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
runs=${RUNS:-3}
require_tool /usr/bin/time time
require_tool bsdiff bsdiff
require_program "$build/DrevixTool"
require_program "$build/DrevixApply"
trees=${TREES:-$repo/bench/corpus/trees}
if ! ls "$trees"/*/ >/dev/null 2>&1; then
  echo "no release trees in $trees; fetch them: bench/fetch_corpus.sh --trees" >&2
  exit 2
fi
find_peer hdiffz_dir HDIFFZ_DIR hdiffz-dir
scratch=$(mktemp -d /tmp/drevix-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The regular files of a folder, one relative path a line, sorted.
files_of() { (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort); }

# Every old file whose path the new release has, with its contents' digests:
# "OLDPATH NEWPATH OLDMD5 NEWMD5" a line.
pairs_of() {  # new old...
  local new=$1 old path
  shift
  for old in "$@"; do
    files_of "$old" | while IFS= read -r path; do
      [ -f "$new/$path" ] || continue
      echo "$old/$path $new/$path $(md5sum <"$old/$path" | cut -c1-32) $(md5sum <"$new/$path" | cut -c1-32)"
    done
  done
}

bench_tree() {
  local dir=$1 name versions new olds
  name=$(basename "$dir")
  mapfile -t versions < <(ls "$dir" | sort -V)
  new="$dir/${versions[-1]}"
  olds=()
  for v in "${versions[@]:0:${#versions[@]}-1}"; do olds+=("$dir/$v"); done

  pairs_of "$new" "${olds[@]}" >"$scratch/pairs"
  local files changed distinct largest
  files=$(wc -l <"$scratch/pairs")
  awk '$3 != $4' "$scratch/pairs" >"$scratch/changed"
  changed=$(wc -l <"$scratch/changed")
  sort -u -k3,4 "$scratch/changed" >"$scratch/distinct"
  distinct=$(wc -l <"$scratch/distinct")
  largest=$(while read -r o n _; do echo $(($(stat -c %s "$o") + $(stat -c %s "$n"))); done <"$scratch/distinct" |
    sort -n | tail -n 1)
  echo "== $name: ${versions[*]:0:${#versions[@]}-1} -> ${versions[-1]}" \
    "($(files_of "$new" | wc -l) files, $(mib "$(du -sb "$new" | cut -f1)") MiB)"
  echo "   $files old files paired, $changed changed, $distinct distinct changed pairs," \
    "the largest $(mib "$largest") MiB (old + new)"

  # Ours: -j 1 and -j 2 in alternating order.
  rm -f "$scratch"/*.time "$scratch"/*.cpu "$scratch"/*.rss
  run_jobs() {
    rm -f "$scratch/j$1.patch"
    measure "j$1" "$build/DrevixTool" add -q -j "$1" --tree "$scratch/j$1.patch" "${olds[@]}" "$new"
  }
  for round in $(seq 1 "$runs"); do
    if [ $((round % 2)) -eq 1 ]; then run_jobs 1; run_jobs 2; else run_jobs 2; run_jobs 1; fi
  done
  cmp -s "$scratch/j1.patch" "$scratch/j2.patch" || { echo "-j 1 and -j 2 made different patch files" >&2; exit 1; }
  local patch=$scratch/j1.patch conflicts entries
  conflicts=$(grep -c '^conflict: ' "$scratch/stderr.out" || true)
  entries=$("$build/DrevixTool" list "$patch" | wc -l)

  # The peer: one bsdiff patch per distinct changed pair, one after another.
  local peer_size=0 peer_cpu=0 peer_rss=0 start end
  start=$EPOCHREALTIME
  while read -r o n _; do
    /usr/bin/time -f '%M %U %S' -o "$scratch/peer.out" bsdiff "$o" "$n" "$scratch/peer.patch"
    peer_size=$((peer_size + $(stat -c %s "$scratch/peer.patch")))
    read -r rss user sys <"$scratch/peer.out"
    peer_rss=$((rss > peer_rss ? rss : peer_rss))
    peer_cpu=$(awk -v a="$peer_cpu" -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", a + u + s }')
  done <"$scratch/distinct"
  end=$EPOCHREALTIME
  local peer_time
  peer_time=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.2f", e - s }')

  # The directory peer: one patch from each old release, applied to check it.
  local dir_size=0 dir_cpu=0 dir_time=0 dir_rss=0 old
  if [ -n "$hdiffz_dir" ]; then
    rm -rf "$scratch"/dir.*
    for old in "${olds[@]}"; do
      rm -f "$scratch/dir.patch"
      measure dir "$hdiffz_dir" -p-1 -d -f -c-bzip2-9 "$old" "$new" "$scratch/dir.patch"
      dir_size=$((dir_size + $(stat -c %s "$scratch/dir.patch")))
      rm -rf "$scratch/dir.out"
      "$(dirname "$hdiffz_dir")/hpatchz-dir" -f "$old" "$scratch/dir.patch" "$scratch/dir.out" >/dev/null ||
        { echo "hpatchz-dir failed on the patch from $old" >&2; exit 1; }
      diff -r "$scratch/dir.out" "$new" >/dev/null || { echo "the hdiffz-dir patch from $old made another tree" >&2; exit 1; }
    done
    dir_cpu=$(awk '{ s += $1 } END { printf "%.2f", s }' "$scratch/dir.cpu")
    dir_time=$(awk '{ s += $1 } END { printf "%.2f", s }' "$scratch/dir.time")
    dir_rss=$(sort -n "$scratch/dir.rss" | tail -n 1)
  fi

  # The patch must do what it says for every old file.
  "$build/DrevixTool" verify -q --tree "$patch" "${olds[@]}" "$new" || { echo "verify --tree failed" >&2; exit 1; }
  local no_entry=0 status
  while read -r o n _; do
    cp "$o" "$scratch/work"
    status=0
    "$build/DrevixApply" -q "$scratch/work" "$scratch/work" "$patch" || status=$?
    case $status in
      0) same_file "$scratch/work" "$n" ;;
      1) no_entry=$((no_entry + 1)) ;;
      *) echo "DrevixApply failed (status $status) on $o" >&2; exit 1 ;;
    esac
  done <"$scratch/pairs"

  local size t1 t2 c1 c2 m1 m2
  size=$(stat -c %s "$patch")
  t1=$(median "$scratch/j1.time"); t2=$(median "$scratch/j2.time")
  c1=$(median "$scratch/j1.cpu"); c2=$(median "$scratch/j2.cpu")
  m1=$(median "$scratch/j1.rss"); m2=$(median "$scratch/j2.rss")
  printf '   %-22s | %12s %6s | %8s %8s | %9s %7s\n' "" "bytes" "ratio" "wall s" "cpu s" "peak MiB" "/largest"
  printf '   %-22s | %12s %6s | %8.2f %8.2f | %9s %7s\n' "DrevixTool add -j 1" "$size" "$(ratio "$size" "$peer_size")" \
    "$t1" "$c1" "$(mib "$m1" 1024)" "$(ratio "$((m1 * 1024))" "$largest")"
  printf '   %-22s | %12s %6s | %8.2f %8.2f | %9s %7s\n' "DrevixTool add -j 2" "$size" "$(ratio "$size" "$peer_size")" \
    "$t2" "$c2" "$(mib "$m2" 1024)" "$(ratio "$((m2 * 1024))" "$largest")"
  printf '   %-22s | %12s %6s | %8.2f %8.2f | %9s %7s\n' "bsdiff per pair (sum)" "$peer_size" "1.000" \
    "$peer_time" "$peer_cpu" "$(mib "$peer_rss" 1024)" "$(ratio "$((peer_rss * 1024))" "$largest")"
  if [ -n "$hdiffz_dir" ]; then
    printf '   %-22s | %12s %6s | %8.2f %8.2f | %9s %7s\n' "hdiffz-dir per old (sum)" "$dir_size" \
      "$(ratio "$dir_size" "$peer_size")" "$dir_time" "$dir_cpu" "$(mib "$dir_rss" 1024)" \
      "$(ratio "$((dir_rss * 1024))" "$largest")"
    echo "   -j 1 against hdiffz-dir: $(ratio "$c1" "$dir_cpu")x CPU, $(ratio "$size" "$dir_size")x bytes"
  fi
  echo "   -j 2 speed-up over -j 1: $(ratio "$t1" "$t2")x wall; $entries entries, $conflicts conflicts;" \
    "DrevixApply: $((files - no_entry)) files made exactly, $no_entry found no entry (left as they were)"
}

echo "DrevixTool add --tree ($build): median of $runs interleaved runs per job count"
for dir in "$trees"/*/; do bench_tree "${dir%/}"; done
echo "peak MiB /largest: peak RSS over the largest old + new pair; bsdiff peak is its largest single run"
