#!/usr/bin/env bash
# Fetches releases of real software from the npm registry and unpacks one
# file of each into bench/corpus/<pair>/{old,new}, with the pair's half of
# the corpus in bench/corpus/<pair>/half. Pairs already present are kept.
#
#   bench/fetch_corpus.sh [--tune-only]
#   bench/fetch_corpus.sh --trees
#
# With --trees, instead: whole package folders of several releases into
# bench/corpus/trees/<name>/<version>/, for tree_bench.sh.
#
# Two more pairs are made from the fetched files, in a third group
# "neardup": old files that hold two releases of the same program side by
# side, where a matcher can follow the wrong one of two similar regions. They
# are generated, so they count for neither half.
#
# The corpus is split in two halves, each with a mix of kinds and sizes:
# constants of the matcher are tuned on the "tune" half only, and every
# figure is reported on both, so that what helps only the pairs it was tuned
# on shows. --tune-only fetches the first half alone.
set -euo pipefail
cd "$(dirname "$0")"
corpus="$PWD/corpus"
cache="$corpus/.packages"
mkdir -p "$cache"

# name  package  versions (the new release last)
trees=(
  "pdfjs-dist  pdfjs-dist  6.3.289 6.4.299 6.5.438"
  "typescript  typescript  5.9.2 5.9.3"
)
if [ "${1:-}" = "--trees" ]; then
  for line in "${trees[@]}"; do
    read -r name package versions <<<"$line"
    for version in $versions; do
      dir="$corpus/trees/$name/$version"
      [ -d "$dir" ] && continue
      echo "fetching $package $version"
      tarball=$(cd "$cache" && npm pack --silent "$package@$version" | tail -n 1)
      rm -rf "$dir.partial"
      mkdir -p "$dir.partial"
      tar -xzf "$cache/$tarball" -C "$dir.partial" --strip-components=1
      mv "$dir.partial" "$dir"
    done
  done
  du -sh "$corpus"/trees/*/*
  exit 0
fi

# half  name  package  old-version  new-version  file-in-package (%v: the version)
pairs=(
  # Go executable, patch release
  "tune   esbuild          @esbuild/linux-x64              0.28.0   0.28.1   package/bin/esbuild"
  # Rust Node addon, minor release
  "tune   rollup-node      @rollup/rollup-linux-x64-gnu    4.70.2   4.71.0   package/rollup.linux-x64-gnu.node"
  # large JavaScript bundle, patch release
  "tune   typescript-js    typescript                      5.9.2    5.9.3    package/lib/typescript.js"
  # Rust Node addon, ~50 MB, several patch releases apart
  "tune   swc-node         @swc/core-linux-x64-gnu         1.16.22  1.16.30  package/swc.linux-x64-gnu.node"
  # WebAssembly compiled from C, a few hundred KB
  "tune   sqljs-wasm       sql.js                          1.14.1   1.15.0   package/dist/sql-wasm.wasm"
  # time zone data, distant releases
  "tune   tzdata-json      moment-timezone                 0.5.45   0.6.0    package/data/packed/latest.json"
  # icon font (TrueType), minor release
  "tune   mdi-font         @mdi/font                       7.3.67   7.4.47   package/fonts/materialdesignicons-webfont.ttf"
  # Go executable, distant releases
  "report esbuild-distant  @esbuild/linux-x64              0.27.0   0.28.2   package/bin/esbuild"
  # C++ Node addon, a few hundred KB, patch release
  "report sharp-node       @img/sharp-linux-x64            0.35.5   0.35.6   package/lib/sharp-linux-x64-%v.node"
  # C++ Node addon (a graphics library linked in), patch release
  "report canvas-node      @napi-rs/canvas-linux-x64-gnu   1.2.0    1.2.1    package/skia.linux-x64-gnu.node"
  # Rust Node addon, minor release
  "report lightningcss     lightningcss-linux-x64-gnu      1.32.0   1.33.0   package/lightningcss.linux-x64-gnu.node"
  # large JavaScript bundle, minor release
  "report pdfjs-js         pdfjs-dist                      6.4.299  6.5.438  package/build/pdf.worker.mjs"
  # small C++ Node addon, distant releases
  "report watcher-node     @parcel/watcher-linux-x64-glibc 2.4.1    2.5.1    package/watcher.node"
  # icon font (TrueType), several pre-releases apart
  "report codicon-font     @vscode/codicons                0.0.36   0.0.40   package/dist/codicon.ttf"
  # Rust executable, 50 MB or more, patch release
  "report biome            @biomejs/cli-linux-x64          2.6.10   2.6.11   package/biome"
)

unpack() {  # package version member destination
  local tarball
  set -- "$1" "$2" "${3//%v/$2}" "$4"
  tarball=$(cd "$cache" && npm pack --silent "$1@$2" | tail -n 1)
  if ! tar -xzf "$cache/$tarball" -O "$3" >"$4.partial"; then
    echo "$1@$2 has no $3; it holds:" >&2
    tar -tzf "$cache/$tarball" | head -n 40 >&2
    rm -f "$4.partial"
    return 1
  fi
  mv "$4.partial" "$4"
}

for line in "${pairs[@]}"; do
  read -r half name package old new member <<<"$line"
  [ "${1:-}" = "--tune-only" ] && [ "$half" != tune ] && continue
  dir="$corpus/$name"
  mkdir -p "$dir"
  echo "$half" >"$dir/half"
  [ -s "$dir/old" ] && [ -s "$dir/new" ] && continue
  echo "fetching $name ($half): $package $old -> $new"
  unpack "$package" "$old" "$member" "$dir/old"
  unpack "$package" "$new" "$member" "$dir/new"
done
# neardup NAME FIRST SECOND NEW: old = FIRST then SECOND, new = NEW.
neardup() {
  local dir="$corpus/$1"
  [ -s "$2" ] && [ -s "$3" ] && [ -s "$4" ] || return 0
  mkdir -p "$dir"
  echo neardup >"$dir/half"
  [ -s "$dir/old" ] && [ -s "$dir/new" ] && return 0
  cat "$2" "$3" >"$dir/old.partial" && mv "$dir/old.partial" "$dir/old"
  cp "$4" "$dir/new"
}
# esbuild 0.27.0 and 0.28.0 side by side; the new file is 0.28.1, closest to
# the second. Then the other way round.
neardup neardup-go "$corpus/esbuild-distant/old" "$corpus/esbuild/old" "$corpus/esbuild/new"
neardup neardup-go-rev "$corpus/esbuild/old" "$corpus/esbuild-distant/old" "$corpus/esbuild/new"

ls -l "$corpus"/*/old "$corpus"/*/new
