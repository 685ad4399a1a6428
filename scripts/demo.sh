#!/usr/bin/env bash
# The main job in a nutshell: make a patch from two releases of a file and
# apply it, in a scratch directory.
set -euo pipefail
cd "$(dirname "$0")/.."
build="$PWD/build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Two "releases": a program image and the same image with a changed build.
cp "$build/DrevixApply" "$work/release-1"
cp "$build/DrevixApply" "$work/release-2"
printf 'build 2: %s\n' "$(date -u +%Y-%m-%d)" >> "$work/release-2"

"$build/DrevixTool" add -q "$work/update.patch" "$work/release-1" "$work/release-2"
"$build/DrevixTool" list "$work/update.patch"
"$build/DrevixApply" "$work/release-1" "$work/upgraded" "$work/update.patch"
cmp "$work/upgraded" "$work/release-2"
echo "demo: $(stat -c %s "$work/release-2")-byte release rebuilt exactly from a $(stat -c %s "$work/update.patch")-byte patch"
