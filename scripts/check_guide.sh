#!/usr/bin/env bash
# Runs the user's guide in README.md, so that it cannot rot: every ```sh block
# between <!-- guide:begin --> and <!-- guide:end -->, in order, as one bash
# script with -e, in a scratch directory, with BUILD_DIR first on PATH.
#
#   scripts/check_guide.sh [BUILD_DIR] [GUIDE]
#
# BUILD_DIR defaults to build/, GUIDE to README.md. Any failing command fails
# the check. Exits 77 (skipped, for ctest) when bash's helpers it needs are
# missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build}
guide=${2:-$source_dir/README.md}

fail() {
  echo "check_guide: $*" >&2
  exit 1
}

for tool in awk dd cmp head mktemp cmake c++ pkg-config; do
  if ! command -v "$tool" >/dev/null; then
    echo "check_guide: SKIP: $tool is not installed" >&2
    exit 77
  fi
done
build_dir=$(cd "$build_dir" && pwd) || fail "no build directory $1"
for program in DrevixApply DrevixTool Kantelo; do
  [ -x "$build_dir/$program" ] || fail "$build_dir/$program is not built"
done
[ -f "$guide" ] || fail "no $guide"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/drevix-guide.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The fenced blocks tagged sh inside the guide's markers; the markers must
# each appear once, in order, and every block must be closed.
awk -v script="$scratch/guide.sh" '
  /^<!-- guide:begin -->[[:space:]]*$/ { begins++; inside = 1; next }
  /^<!-- guide:end -->[[:space:]]*$/   { ends++; inside = 0; next }
  !inside { next }
  fence == "" && /^```sh[[:space:]]*$/ { fence = "sh"; blocks++; print "# --- block " blocks > script; next }
  fence == "" && /^```/                { fence = "other"; next }
  fence != "" && /^```[[:space:]]*$/   { fence = ""; next }
  fence == "sh" { print > script }
  END {
    if (begins != 1 || ends != 1) { print "the guide markers must appear once each" > "/dev/stderr"; exit 1 }
    if (fence != "") { print "a code block is not closed" > "/dev/stderr"; exit 1 }
    if (blocks == 0) { print "the guide has no sh block" > "/dev/stderr"; exit 1 }
    print blocks
  }' "$guide" >"$scratch/count" || fail "cannot read the guide in $guide"
blocks=$(cat "$scratch/count")

# libdrevix as a user has it: installed (here under a scratch prefix) and
# found by pkg-config.
cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null || fail "cannot install $build_dir"
pc=$(find "$scratch/prefix" -name drevix.pc -print -quit)
[ -n "$pc" ] || fail "the install holds no drevix.pc"

mkdir "$scratch/work"
status=0
(
  cd "$scratch/work"
  export PKG_CONFIG_PATH
  PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
  PATH="$build_dir:$PATH" exec bash --noprofile --norc -euo pipefail "$scratch/guide.sh"
) >"$scratch/output" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$scratch/output" >&2
  fail "the guide's commands failed with status $status (blocks in $guide, run as one script)"
fi
echo "check_guide: $blocks sh blocks of the guide in $(basename "$guide") ran without error"
