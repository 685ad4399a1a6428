#!/usr/bin/env bash
# Kantelo's queries on a Linux desktop against GIO's own lookup of a desktop
# entry, each from process start to answer.
#
#   bench/kantelo_bench.sh [BUILD_DIR]      (default $BUILD_DIR, else build/)
#
# A scratch tree stands for the desktop: $ENTRIES (default 300) desktop
# entries, each with its metainfo, made from the fixture's Mines entry and
# metainfo (probe/desktop/testdata), in a system data directory, and a copy
# of the fixture's Flatpak installation (exports listed in XDG_DATA_DIRS, as
# Flatpak's login script does). Both programs get the same environment.
#
# Each entry runs its own program in the scratch tree, so no package of the
# machine owns either and -v reads the metainfo.
#
# Queries: a -p -b query that hits (the program of an entry half-way down
# the list), the same with -v (its metainfo is read too), a -n query that
# misses (every entry is looked at), a -p -b query that misses (every entry
# and every metainfo file is looked at) and a -v -b query for the Flatpak.
# The peer, gio_app_lookup, answers the -p -b query with
# g_desktop_app_info_new and g_find_program_in_path; both answers are
# checked to be the same.
#
# Then a dpkg-installed application of this machine ($DPKG_APP, a desktop
# file ID without .desktop; default the first entry of /usr/share/applications
# that a package owns and GIO finds), with /usr/share as the data directory:
# Kantelo -v against what a script would otherwise run, gio_app_lookup and
# dpkg-query -W for the package's version. Kantelo's answer is checked to be
# that version without its epoch and Debian revision. The rows are left out
# on a machine without dpkg or such an entry.
#
# Each timing is $REPS (default 20) runs in a row; $RUNS (default 15)
# rounds rotate the order of the commands, after one warm-up round, and the
# medians are compared.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
resolve_build_dir "${1:-}"
runs=${RUNS:-15}
reps=${REPS:-20}
entries=${ENTRIES:-300}
require_program "$build/Kantelo"
require_program "$build/gio_app_lookup"

scratch=$(mktemp -d /tmp/drevix-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
testdata="$repo/probe/desktop/testdata"

share="$scratch/share"
mkdir -p "$share/applications" "$share/metainfo" "$scratch/home/.local/share" "$scratch/bin"
cp -a "$testdata/flatpak" "$scratch/flatpak"
program="$scratch/bin/app"
printf '#!/bin/sh\n' >"$program"
chmod 755 "$program"
for i in $(seq -w 1 "$entries"); do
  id="org.example.App$i"
  # GIO hides an entry whose program is not there.
  sed -e "s/^Name=Mines\$/Name=Application $i/" -e "s|^Exec=gnome-mines|Exec=$program|" \
    "$testdata/usr/share/applications/org.gnome.Mines.desktop" >"$share/applications/$id.desktop"
  sed -e "s/org\.gnome\.Mines/$id/g" \
    "$testdata/usr/share/metainfo/org.gnome.Mines.appdata.xml" >"$share/metainfo/$id.metainfo.xml"
done
hit="org.example.App$(printf '%0*d' "${#entries}" $((entries / 2)))"

export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_DATA_DIRS="$scratch/flatpak/exports/share:$share"
export FLATPAK_USER_DIR="$scratch/home/.local/share/flatpak"
export FLATPAK_SYSTEM_DIR="$scratch/flatpak"

kantelo_hit=("$build/Kantelo" -p -b "$hit")
kantelo_version=("$build/Kantelo" -v -b "$hit")
kantelo_miss=("$build/Kantelo" -v -n "No Such Application")
kantelo_id_miss=("$build/Kantelo" -p -b org.example.NoSuchApplication)
kantelo_flatpak=("$build/Kantelo" -v -b org.gnome.Mines)
gio=("$build/gio_app_lookup" "$hit")

answer_kantelo=$("${kantelo_hit[@]}")
answer_gio=$("${gio[@]}")
if [ -z "$answer_gio" ] || [ "$answer_kantelo" != "$answer_gio" ]; then
  echo "the answers differ: Kantelo '$answer_kantelo', GIO '$answer_gio'" >&2
  exit 1
fi
# The newest release that is not a development one.
[ "$("${kantelo_version[@]}")" = 3.31.4.1 ] || { echo "Kantelo -v -b $hit: wrong version" >&2; exit 1; }
[ -z "$("${kantelo_miss[@]}")" ] || { echo "Kantelo -n: found what is not there" >&2; exit 1; }
[ -z "$("${kantelo_id_miss[@]}")" ] || { echo "Kantelo -b: found what is not there" >&2; exit 1; }
[ "$("${kantelo_flatpak[@]}")" = 40.1 ] || { echo "Kantelo -v -b org.gnome.Mines: wrong version" >&2; exit 1; }

# timed NAME COMMAND...: appends the mean wall time of $reps runs, in ms.
timed() {
  local name=$1 start end k
  shift
  start=$EPOCHREALTIME
  for ((k = 0; k < reps; k++)); do "$@" >/dev/null; done
  end=$EPOCHREALTIME
  awk -v s="$start" -v e="$end" -v n="$reps" 'BEGIN { printf "%.4f\n", (e - s) * 1000 / n }' >>"$scratch/$name.$tag"
}

# The dpkg-installed application, its package, and the version Kantelo
# should print: the package's without epoch and Debian revision.
dpkg_app=${DPKG_APP:-}
if [ -z "$dpkg_app" ] && command -v dpkg-query >/dev/null; then
  for file in /usr/share/applications/*.desktop; do
    [ -f "$file" ] || continue
    candidate=$(basename "$file" .desktop)
    dpkg-query -S "$file" >/dev/null 2>&1 || continue
    [ -n "$(XDG_DATA_DIRS=/usr/share "$build/gio_app_lookup" "$candidate")" ] || continue
    dpkg_app=$candidate
    break
  done
fi
names=(hit version miss id_miss flatpak gio)
if [ -n "$dpkg_app" ]; then
  dpkg_package=$(dpkg-query -S "/usr/share/applications/$dpkg_app.desktop" | sed -n '1s/[:,].*//p')
  dpkg_version=$(dpkg-query -W -f '${Version}' "$dpkg_package")
  expected=$(printf '%s' "$dpkg_version" | sed -e 's/^[0-9]*://' -e 's/-[^-]*$//')
  kantelo_dpkg() { XDG_DATA_DIRS=/usr/share "$build/Kantelo" -v -b "$dpkg_app"; }
  gio_dpkg() {
    XDG_DATA_DIRS=/usr/share "$build/gio_app_lookup" "$dpkg_app"
    dpkg-query -W -f '${Version}\n' "$dpkg_package"
  }
  answer=$(kantelo_dpkg)
  [ "$answer" = "$expected" ] ||
    { echo "Kantelo -v -b $dpkg_app: '$answer', not $expected ($dpkg_package $dpkg_version)" >&2; exit 1; }
  names+=(dpkg gio_dpkg)
fi

run_one() {
  case $1 in
    hit) timed hit "${kantelo_hit[@]}" ;;
    version) timed version "${kantelo_version[@]}" ;;
    miss) timed miss "${kantelo_miss[@]}" ;;
    id_miss) timed id_miss "${kantelo_id_miss[@]}" ;;
    flatpak) timed flatpak "${kantelo_flatpak[@]}" ;;
    gio) timed gio "${gio[@]}" ;;
    dpkg) timed dpkg kantelo_dpkg ;;
    gio_dpkg) timed gio_dpkg gio_dpkg ;;
  esac
}
for round in $(seq 0 "$runs"); do
  tag=counted
  [ "$round" -eq 0 ] && tag=warmup
  for ((j = 0; j < ${#names[@]}; j++)); do run_one "${names[(j + round) % ${#names[@]}]}"; done
done

t_gio=$(median "$scratch/gio.counted")
echo "Kantelo ($build) against GIO (g_desktop_app_info_new): $entries entries with metainfo and one Flatpak;"
echo "median of $runs interleaved rounds of $reps runs each, wall time per run"
printf '%-44s %10s %9s %7s\n' query "Kantelo ms" "GIO ms" ratio
row() {  # label name [peer time]
  local t peer=${3:-$t_gio}
  t=$(median "$scratch/$2.counted")
  printf '%-44s %10.3f %9.3f %7s\n' "$1" "$t" "$peer" "$(ratio "$t" "$peer")"
}
row "-p -b (hit)" hit
row "-v -b (hit, reads its metainfo)" version
row "-v -n (miss: every entry)" miss
row "-p -b (miss: every entry and metainfo file)" id_miss
row "-v -b (Flatpak)" flatpak
echo "ratio = Kantelo / GIO answering the -p -b query; target <= 1.0 for every row"
if [ -n "$dpkg_app" ]; then
  echo
  echo "-v -b $dpkg_app, a dpkg-installed application ($dpkg_package $dpkg_version), against"
  echo "gio_app_lookup and dpkg-query -W run one after the other"
  row "-v -b (dpkg)" dpkg "$(median "$scratch/gio_dpkg.counted")"
  echo "target <= 1.0"
fi
