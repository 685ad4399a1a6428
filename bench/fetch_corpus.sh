#!/usr/bin/env bash
# Fetches consecutive releases of real software from the npm registry and
# unpacks one file of each into bench/corpus/<pair>/{old,new}. Pairs already
# present are kept. With --large, also a pair of ~85 MB binaries. With
# --trees, instead: whole package folders of several releases into
# bench/corpus/trees/<name>/<version>/, for tree_bench.sh.
set -euo pipefail
cd "$(dirname "$0")"
corpus="$PWD/corpus"
cache="$corpus/.packages"
mkdir -p "$cache"

# name  package  versions (the new release last)
trees=(
  "pdfjs-dist  pdfjs-dist  6.3.289 6.4.299 6.5.438"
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

# name  package  old-version  new-version  file-in-package
pairs=(
  "esbuild       @esbuild/linux-x64            0.28.0   0.28.1   package/bin/esbuild"
  "rollup-node   @rollup/rollup-linux-x64-gnu  4.70.2   4.71.0   package/rollup.linux-x64-gnu.node"
  "typescript-js typescript                    5.9.2    5.9.3    package/lib/typescript.js"
  "swc-node      @swc/core-linux-x64-gnu       1.16.22  1.16.30  package/swc.linux-x64-gnu.node"
)
if [ "${1:-}" = "--large" ]; then
  pairs+=("biome @biomejs/cli-linux-x64 2.6.10 2.6.11 package/biome")
fi

unpack() {  # package version member destination
  local tarball
  tarball=$(cd "$cache" && npm pack --silent "$1@$2" | tail -n 1)
  tar -xzf "$cache/$tarball" -O "$3" > "$4.partial"
  mv "$4.partial" "$4"
}

for line in "${pairs[@]}"; do
  read -r name package old new member <<<"$line"
  dir="$corpus/$name"
  [ -s "$dir/old" ] && [ -s "$dir/new" ] && continue
  mkdir -p "$dir"
  echo "fetching $name: $package $old -> $new"
  unpack "$package" "$old" "$member" "$dir/old"
  unpack "$package" "$new" "$member" "$dir/new"
done
ls -l "$corpus"/*/old "$corpus"/*/new
