#!/usr/bin/env bash
# Runs the user's guide in README.md, so that it cannot rot: every ```sh block
# between <!-- guide:begin --> and <!-- guide:end -->, in order, as one bash
# script with -e, as a reader runs it after ./scripts/setup.sh: from the top
# of a source tree whose build/ is BUILD_DIR, with nothing installed and a
# scratch folder as the home directory, where the guide installs what it
# uses (~/.local) and does its work. The check adds no step of its own.
# It also holds the programs of examples/ to the guide's copies of them.
#
#   scripts/check_guide.sh [BUILD_DIR] [GUIDE]
#
# BUILD_DIR defaults to build/, GUIDE to README.md. Any failing command fails
# the check. Exits 77 (skipped, for ctest) when a tool the guide needs is
# missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build}
guide=${2:-$source_dir/README.md}

fail() {
  echo "check_guide: $*" >&2
  exit 1
}

for tool in awk dd cmp head mktemp cmake c++ cc pkg-config python3 node minisign; do
  if ! command -v "$tool" >/dev/null; then
    echo "check_guide: SKIP: $tool is not installed" >&2
    exit 77
  fi
done
build_dir=$(cd "$build_dir" && pwd) || fail "no build directory $1"
for program in DrevixApply DrevixTool DrevixUpdate Kantelo; do
  [ -x "$build_dir/$program" ] || fail "$build_dir/$program is not built"
done
[ -f "$guide" ] || fail "no $guide"
# The guide runs the bindings' examples.
if ! compgen -G "$build_dir/bindings/python/drevix*.so" >/dev/null ||
   [ ! -f "$build_dir/bindings/node/drevix.node" ]; then
  echo "check_guide: SKIP: the build has not both bindings (Python development files, node's headers and" \
    "bindings/node's npm ci)" >&2
  exit 77
fi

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

# The reader's tree: build/ is BUILD_DIR, wherever that is.
mkdir -p "$scratch/tree" "$scratch/home"
ln -s "$build_dir" "$scratch/tree/build"

# The programs of examples/ are the guide's, byte for byte: each is written
# there by a `cat > NAME <<'EOF'` of an sh block.
for example in "$source_dir"/examples/*; do
  name=$(basename "$example")
  awk -v name="$name" '
    $0 == "cat > " name " <<'"'"'EOF'"'"'" { inside = 1; found++; next }
    inside && $0 == "EOF" { inside = 0; next }
    inside { print }
    END { if (found != 1) exit 1 }' "$guide" >"$scratch/example" ||
    fail "the guide does not write examples/$name once with cat > $name <<'EOF'"
  cmp -s "$scratch/example" "$example" ||
    fail "the guide's $name is not examples/$name:"$'\n'"$(diff "$scratch/example" "$example")"
done

status=0
(
  cd "$scratch/tree"
  HOME="$scratch/home" exec bash --noprofile --norc -euo pipefail "$scratch/guide.sh"
) >"$scratch/output" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  cat "$scratch/output" >&2
  fail "the guide's commands failed with status $status (blocks in $guide, run as one script)"
fi
echo "check_guide: $blocks sh blocks of the guide in $(basename "$guide") ran without error"
