#!/usr/bin/env bash
# What libdrevix.so shows a program that links it: its SONAME, and, under
# the version node DREVIX_1, the C API (drevix_*) and the C++ functions of
# drevix.h and errors.h. Any other name is an internal one leaking.
set -euo pipefail
library=$1
soname=$(readelf -d "$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[[ $soname =~ ^libdrevix\.so\.[0-9]+$ ]] || { echo "SONAME is '$soname'"; exit 1; }
public='^drevix::(versionString|errorName|findEntry|EntryFinder::|applyEntry|findAndApplyEntry|applyPatch'
public+='|verifyPatchFile|makeEntry|appendEntries)'
bad=0
while read -r name; do
  case $name in
    DREVIX_1) continue ;;
    drevix_*@@DREVIX_1) continue ;;
  esac
  plain=$(c++filt <<<"${name%@@DREVIX_1}")
  if [[ $name == *@@DREVIX_1 && $plain =~ $public ]]; then continue; fi
  echo "exported: $name ($plain)"
  bad=1
done < <(nm -D --defined-only "$library" | awk '{print $3}')
if ! nm -D --defined-only "$library" | grep -q ' drevix_update@@DREVIX_1$'; then
  echo "drevix_update is not exported"
  bad=1
fi
exit $bad
