#!/usr/bin/env bash
# DrevixUpdate bringing installed release trees to a new release served
# over loopback HTTP, against rsync -a --checksum of the same trees over a
# local path (what people use for this) and against fetching the whole
# release (a first install by DrevixUpdate).
#
#   bench/update_bench.sh [BUILD_DIR]       (default $BUILD_DIR, else build/)
#
# Trees: bench/corpus/trees/<name>/<version>/ (bench/fetch_corpus.sh
# --trees); the highest version is the new release, every other one an
# installed release. The site holds one patch file made by `add --tree` of
# all old releases. Reported per installed release: bytes transferred
# against the bytes of the new release, wall time (median of $RUNS, default
# 3) and peak RSS. Every result is checked with `DrevixTool check`, and
# rsync's with diff -r.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
runs=${RUNS:-3}
require_program "$build/DrevixUpdate"
require_program "$build/DrevixTool"
require_tool rsync rsync
require_tool minisign minisign
require_tool python3 python3
require_tool /usr/bin/time time
trees=${TREES:-$repo/bench/corpus/trees}
if ! ls "$trees"/*/ >/dev/null 2>&1; then
  echo "no release trees in $trees; fetch them: bench/fetch_corpus.sh --trees" >&2
  exit 2
fi
scratch=$(mktemp -d /var/tmp/drevix-update-bench.XXXXXX)
server=
trap '[ -n "$server" ] && kill "$server"; rm -rf "$scratch"' EXIT

# measure NAME COMMAND...: appends wall seconds and peak KiB to NAME.time, NAME.rss.
measure() {
  local name=$1 start end
  shift
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$scratch/rss.out" "$@" >"$scratch/out" 2>"$scratch/err" || {
    status=$?
    [ "$status" -eq 1 ] && [ "$1" = "$build/DrevixUpdate" ] || { cat "$scratch/err" >&2; exit 1; }
  }
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.4f\n", e - s }' >>"$scratch/$name.time"
  cat "$scratch/rss.out" >>"$scratch/$name.rss"
}

bench_tree() {
  local dir=$1 name
  name=$(basename "$dir")
  mapfile -t versions < <(ls "$dir" | sort -V)
  local new=${versions[-1]}
  local olds=("${versions[@]:0:${#versions[@]}-1}")
  local site="$scratch/site/$name"
  rm -rf "$scratch/site" "$scratch/key."* "$scratch/$name.patch" "$scratch/state"
  minisign -G -W -p "$scratch/key.pub" -s "$scratch/key.sec" >/dev/null
  local oldDirs=()
  for old in "${olds[@]}"; do oldDirs+=("$dir/$old"); done
  "$build/DrevixTool" add -q --tree "$scratch/$name.patch" "${oldDirs[@]}" "$dir/$new"
  "$build/DrevixTool" release -q --product "$name" --name "$new" --seq 1 --sign "$scratch/key.sec" \
    "$site" "$dir/$new" "$scratch/$name.patch"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$scratch/site" "$port" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/$name/manifest')" 2>/dev/null && break
    sleep 0.1
  done
  local url="http://127.0.0.1:$port/$name" releaseBytes
  releaseBytes=$(find "$dir/$new" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
  printf '%-26s %12s %10s %8s %8s\n' "$name $new from" "fetched B" "of new" "wall s" "rss MiB"
  for old in "${olds[@]}" none; do
    rm -f "$scratch"/*.time "$scratch"/*.rss
    local fetched=0
    for _ in $(seq "$runs"); do
      rm -rf "$scratch/installed" "$scratch/state"
      [ "$old" = none ] || cp -a "$dir/$old" "$scratch/installed"
      measure ours "$build/DrevixUpdate" --json -k "$scratch/key.pub" --state "$scratch/state" "$url" "$scratch/installed"
      fetched=$(sed -n 's/.*"fetchedBytes": \([0-9]*\).*/\1/p' "$scratch/out")
      "$build/DrevixTool" check -k "$scratch/key.pub" "$site" "$scratch/installed" >/dev/null
      if [ "$old" != none ]; then
        rm -rf "$scratch/rsynced"
        cp -a "$dir/$old" "$scratch/rsynced"
        measure rsync rsync -a --checksum --delete --stats "$dir/$new/" "$scratch/rsynced/"
        rsyncBytes=$(sed -n 's/^Total transferred file size: \([0-9,]*\).*/\1/p' "$scratch/out" | tr -d ,)
        diff -r "$scratch/rsynced" "$dir/$new" >/dev/null
      fi
    done
    local label="DrevixUpdate, $old"
    [ "$old" = none ] && label="whole release (first install)"
    printf '%-26s %12s %10s %8.3f %8s\n' "$label" "$fetched" "$(ratio "$fetched" "$releaseBytes")" \
      "$(median "$scratch/ours.time")" "$(mib "$(median "$scratch/ours.rss")" 1024)"
    if [ "$old" != none ]; then
      printf '%-26s %12s %10s %8.3f %8s\n' "rsync --checksum, $old" "$rsyncBytes" "$(ratio "$rsyncBytes" "$releaseBytes")" \
        "$(median "$scratch/rsync.time")" "$(mib "$(median "$scratch/rsync.rss")" 1024)"
    fi
  done
  kill "$server"
  server=
}

echo "DrevixUpdate ($build) over loopback HTTP against rsync -a --checksum over a local path; median of $runs runs"
for dir in "$trees"/*/; do bench_tree "${dir%/}"; done
echo "goal: fetch at most the patch files and the new files' objects, in less time than rsync"
