# Shared by the benchmark scripts; sourced, not run.
#
# Sets: repo (top of the tree), build (the build directory, absolute),
# corpus (the corpus directory), runs, scratch (a fresh directory under /tmp,
# removed on exit), pairs (the corpus pairs that have both old and new).

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# The build directory: first argument, else $BUILD_DIR, else build/. A
# relative path is taken from the current directory when it exists there,
# else from the top of the tree.
resolve_build_dir() {
  local dir=${1:-${BUILD_DIR:-build}}
  if [ -d "$dir" ]; then
    build=$(cd "$dir" && pwd)
  elif [ -d "$repo/$dir" ]; then
    build=$(cd "$repo/$dir" && pwd)
  else
    echo "no build directory '$dir'; build first, e.g.:" >&2
    echo "  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench -j2" >&2
    exit 2
  fi
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  if [ "$type" != "Release" ]; then
    echo "warning: $build is a '${type:-unknown}' build, not Release; timings will mislead" >&2
  fi
}

require_program() {  # path
  if [ ! -x "$1" ]; then
    echo "missing $1; build it: cmake --build $build -j2 --target $(basename "$1")" >&2
    exit 2
  fi
}

require_tool() {  # name [debian-package]
  if ! command -v "$1" >/dev/null 2>&1 && [ ! -x "$1" ]; then
    echo "missing $1; install it: apt-get install ${2:-$1}" >&2
    exit 2
  fi
}

setup_common() {
  corpus=${CORPUS:-$repo/bench/corpus}
  require_tool /usr/bin/time time
  scratch=$(mktemp -d /tmp/drevix-bench.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  pairs=()
  local dir
  for dir in "$corpus"/*/; do
    dir=${dir%/}
    [ -s "$dir/old" ] && [ -s "$dir/new" ] && pairs+=("$(basename "$dir")")
  done
  if [ ${#pairs[@]} -eq 0 ]; then
    echo "no pairs in $corpus; fetch them: bench/fetch_corpus.sh" >&2
    exit 2
  fi
}

# measure NAME COMMAND...: runs COMMAND under /usr/bin/time -v, with its
# standard output discarded, and appends its wall time in seconds to
# $scratch/NAME.time, its CPU time (user + system, 10 ms resolution) to
# $scratch/NAME.cpu and its peak resident set size in KiB to $scratch/NAME.rss.
# Stops the script if COMMAND fails.
measure() {
  local name=$1
  shift
  local status=0
  python3 "$repo/bench/measured.py" "$scratch/measured.out" "$@" || status=$?
  # The command's standard error, for the scripts that read what it said.
  mv "$scratch/measured.out.err" "$scratch/stderr.out"
  if [ "$status" -ne 0 ]; then
    echo "failed (status $status): $*" >&2
    cat "$scratch/stderr.out" >&2
    exit 1
  fi
  local wall cpu rss
  read -r wall cpu rss <"$scratch/measured.out"
  echo "$wall" >>"$scratch/$name.time"
  echo "$rss" >>"$scratch/$name.rss"
  echo "$cpu" >>"$scratch/$name.cpu"
}

median() {  # file: the median of the numbers in it, one a line
  sort -g "$1" | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

ratio() {  # a b: a / b with three decimals
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "-"; else printf "%.3f\n", a / b }'
}

ratio_or_dash() {  # a b: as ratio, or "-" when either is "-" (a tool that did not run)
  if [ "$1" = - ] || [ "$2" = - ]; then echo -; else ratio "$1" "$2"; fi
}

mib() {  # bytes or KiB (with a second argument 1024) as MiB, one decimal
  awk -v v="$1" -v k="${2:-1}" 'BEGIN { printf "%.1f\n", v * k / 1048576 }'
}

# same_file A B: stops the script unless A and B have the same content.
same_file() {
  if ! cmp -s "$1" "$2"; then
    echo "output differs: $1 is not $2" >&2
    exit 1
  fi
}

# find_peer VAR ENV NAME: sets VAR to the peer program NAME's path from $ENV,
# else PATH, else ../shared/peers/ beside the tree; to "" (and says so) when
# there is none.
find_peer() {
  local var=$1 env=$2 name=$3 path
  path=${!env:-$(command -v "$name" || true)}
  [ -z "$path" ] && [ -x "$repo/../shared/peers/$name" ] && path=$(cd "$repo/../shared/peers" && pwd)/$name
  if [ -z "$path" ] || [ ! -x "$path" ]; then
    echo "$name not found (set $env): its columns are skipped" >&2
    path=
  fi
  printf -v "$var" '%s' "$path"
}

# find_hdiffz: sets hdiffz to HDiffPatch's hdiffz ($HDIFFZ), or "".
find_hdiffz() { find_peer hdiffz HDIFFZ hdiffz; }

# The entry's payloadLength: bytes 16+80 to 16+88 of a one-entry patch file,
# little-endian, decoded byte by byte.
payload_length() {
  od -An -v -tu1 -j 96 -N 8 "$1" | awk '{ for (i = 1; i <= NF; ++i) b[n++] = $i }
    END { if (n != 8) exit 1; v = 0; for (i = 7; i >= 0; --i) v = v * 256 + b[i]; printf "%.0f\n", v }'
}
