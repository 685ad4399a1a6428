#!/usr/bin/env bash
# Checks what a user gets: a staged `cmake --install` under another prefix
# (with nothing in it that only the Debian package needs), the bash
# completions, the manual pages (linted by groff and mandoc), the Debian
# packages made by
# `cpack -G DEB` (drevix, libdrevix1 and libdrevix-dev: names, versions and
# library dependencies, the shared library's shlibs and trigger, and
# lintian's verdict when lintian is installed), all three installed side
# by side by dpkg in a private root, the programs run from there, and
# updaters in C++ and C built against that libdrevix-dev.
#
#   scripts/check_install.sh [--no-build] [BUILD_DIR]
#
# BUILD_DIR (default build-pkg/) is configured and the three programs built
# there first, unless --no-build is given: then they must already be built
# (as when ctest runs this against its own tree). Exits 77 when a tool it
# needs is missing, so that ctest reports the check as skipped.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

build=yes
if [ "${1:-}" = "--no-build" ]; then
  build=no
  shift
fi
build_dir=${1:-$source_dir/build-pkg}
programs=(DrevixApply DrevixTool DrevixUpdate Kantelo)
sections=(NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO")

fail() {
  echo "check_install: $*" >&2
  exit 1
}

for tool in cmake cpack groff mandoc gzip dpkg dpkg-deb dpkg-shlibdeps; do
  if ! command -v "$tool" >/dev/null; then
    echo "check_install: SKIP: $tool is not installed" >&2
    exit 77
  fi
done

if [ "$build" = yes ]; then
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$source_dir" -B "$build_dir" >/dev/null
  else
    cmake -S "$source_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDREVIX_BENCH=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j2 --target "${programs[@]}"
fi
build_dir=$(cd "$build_dir" && pwd)
for program in "${programs[@]}"; do
  [ -x "$build_dir/$program" ] || fail "$build_dir/$program is not built"
done
[ -f "$build_dir/CPackConfig.cmake" ] || fail "$build_dir has no CPackConfig.cmake"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build_dir/CPackConfig.cmake")
[ -n "$version" ] || fail "no package version in $build_dir/CPackConfig.cmake"
major=${version%%.*}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/drevix-install.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# --- a staged install under a prefix of its own ---------------------------
prefix=/opt/drevix-check
DESTDIR="$scratch/stage" cmake --install "$build_dir" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build_dir/CMakeCache.txt")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build_dir/CMakeCache.txt"
expected=$(
  for program in "${programs[@]}"; do echo "$prefix/bin/$program"; done
  for program in "${programs[@]}"; do echo "$prefix/share/man/man1/$program.1.gz"; done
  for package in drevix libdrevix-dev "libdrevix$major"; do
    echo "$prefix/share/doc/$package/changelog.gz"
    echo "$prefix/share/doc/$package/copyright"
  done
  for header in drevix.h drevix_c.h errors.h export.h; do echo "$prefix/include/drevix/$header"; done
  echo "$prefix/$libdir/libdrevix.a"
  echo "$prefix/$libdir/libdrevix.so.$version"
  echo "$prefix/$libdir/pkgconfig/drevix.pc"
  echo "$prefix/$libdir/cmake/drevix/drevix-config.cmake"
  echo "$prefix/$libdir/cmake/drevix/drevix-config-version.cmake"
  for program in "${programs[@]}"; do echo "$prefix/share/bash-completion/completions/$program"; done
)
# The Python module, where it was built, goes to the interpreter's
# site-packages below the prefix: its name holds the interpreter's version.
python_files=$(cd "$scratch/stage" && find . -type f -path "./${prefix#/}/lib/python3*/drevix*" | sed 's/^\.//')
if compgen -G "$build_dir/bindings/python/drevix*.so" >/dev/null; then
  grep -Eq "^$prefix/lib/python3[.0-9]*/site-packages/drevix\.cpython-.*\.so$" <<<"$python_files" ||
    fail "the staged install has no Python module below $prefix/lib/python3.*/site-packages:"$'\n'"$python_files"
  grep -Eq "^$prefix/lib/python3[.0-9]*/site-packages/drevix\.pyi$" <<<"$python_files" ||
    fail "the staged install has no drevix.pyi"
fi
# The Node package, where it was built, goes where node looks for packages
# installed for everyone.
node_files=$(cd "$scratch/stage" && find . -type f -path "./${prefix#/}/lib/node_modules/drevix/*" | sed 's/^\.//')
if [ -f "$build_dir/bindings/node/drevix.node" ]; then
  for file in package.json index.js index.d.ts drevix.node; do
    grep -qx "$prefix/lib/node_modules/drevix/$file" <<<"$node_files" ||
      fail "the staged install has no $prefix/lib/node_modules/drevix/$file"
  done
fi
installed=$(cd "$scratch/stage" && find . -type f | sed 's/^\.//' |
  grep -vxF -e "$python_files" -e "$node_files" -e /nothing || true)
[ -L "$scratch/stage$prefix/$libdir/libdrevix.so.$major" ] && [ -L "$scratch/stage$prefix/$libdir/libdrevix.so" ] ||
  fail "the staged install lacks the links libdrevix.so.$major and libdrevix.so"
if [ "$(sort <<<"$installed")" != "$(sort <<<"$expected")" ]; then
  fail "the staged install holds"$'\n'"$installed"$'\n'"instead of"$'\n'"$expected"
fi
for program in "${programs[@]}"; do
  [ -x "$scratch/stage$prefix/bin/$program" ] || fail "$prefix/bin/$program is not executable"
done
# lintian's override is the package's alone.
[ ! -e "$scratch/stage$prefix/share/lintian" ] || fail "a plain install under $prefix holds share/lintian"
echo "check_install: staged install under $prefix: ${#programs[@]} programs, ${#programs[@]} pages," \
  "${#programs[@]} completions, no lintian override"

# --- the bash completions ------------------------------------------------
# What the completion of NAME offers for the last of WORDS (NAME first), one
# per line, as bash calls it on a command line; $completions holds the
# scripts.
offered() {
  bash --norc --noprofile -c '
    source "$1/$2" || exit 1
    shift
    function=$(complete -p "$1" | sed -n "s/.* -F \([^ ]*\) .*/\1/p")
    [ -n "$function" ] || exit 1
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' offered "$completions" "$@"
}
completions="$scratch/stage$prefix/share/bash-completion/completions"
for program in "${programs[@]}"; do
  loaded=$(bash --norc --noprofile -c 'source "$1" && complete -p "$2"' load "$completions/$program" "$program" 2>&1) ||
    fail "the completion of $program does not load: $loaded"
  [[ $loaded == "complete "*" $program" ]] || fail "the completion script of $program completes not it but: $loaded"
done
[ "$(offered DrevixTool ver)" = verify ] || fail "DrevixTool ver<Tab> does not complete to verify"
[ "$(offered DrevixTool re | sort | tr '\n' ' ')" = "release remove " ] ||
  fail "DrevixTool re<Tab> does not offer release and remove"
# Every option of a command's usage lines, and of DrevixUpdate's, is offered.
usage_options='
  /^usage:/ { usage = 1; sub(/^usage:/, "") }
  usage && /^$/ { exit }
  !usage { next }
  $1 == "DrevixTool" { command = $2 ~ /^-/ ? "" : $2; first = 3 }
  $1 != "DrevixTool" { first = 1 }
  command == "" { next }
  { for (i = first; i <= NF; i++) { word = $i; gsub(/[][]/, "", word); if (word ~ /^-/) print command, word } }'
while read -r command option; do
  offered DrevixTool "$command" "$option" | grep -qx -- "$option" ||
    fail "the completion of DrevixTool $command does not offer $option"
done < <("$build_dir/DrevixTool" --help | awk "$usage_options")
# DrevixUpdate's help lists its options one a line, short and long.
update_options=$("$build_dir/DrevixUpdate" --help 2>&1 | grep -oE -- '(^|[ ,])--?[a-z][-a-z]*' | tr -d ' ,' | sort -u)
[ "$(echo "$update_options" | wc -w)" -ge 10 ] || fail "DrevixUpdate --help lists too few options: $update_options"
for option in $update_options; do
  offered DrevixUpdate "$option" | grep -qx -- "$option" || fail "the completion of DrevixUpdate does not offer $option"
done
echo "check_install: the bash completions load; DrevixTool ver<Tab> gives verify; every usage line's options are offered"

# --- the manual pages ------------------------------------------------------
for program in "${programs[@]}"; do
  page="$scratch/$program.1"
  gzip -dc "$scratch/stage$prefix/share/man/man1/$program.1.gz" >"$page" || fail "$program.1.gz is not gzip"
  for section in "${sections[@]}"; do
    grep -Eq "^\.SH \"?$section\"?\$" "$page" || fail "$program.1 has no $section section"
  done
  warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $program.1: $warnings"
  [ -z "$warnings" ] || fail "groff warns about $program.1:"$'\n'"$warnings"
  warnings=$(mandoc -T lint "$page" 2>&1) || fail "mandoc finds fault with $program.1:"$'\n'"$warnings"
  [ -z "$warnings" ] || fail "mandoc finds fault with $program.1:"$'\n'"$warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed on $program.1"
    [ -z "$warnings" ] || fail "man -l warns about $program.1:"$'\n'"$warnings"
  fi
done
echo "check_install: manual pages lint clean (groff -ww, mandoc -T lint)"

# --- the Debian package ----------------------------------------------------
cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$scratch/package" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$scratch/cpack.log")"
arch=$(dpkg --print-architecture)
deb="$scratch/package/drevix_${version}_$arch.deb"
devdeb="$scratch/package/libdrevix-dev_${version}_$arch.deb"
libdeb="$scratch/package/libdrevix${major}_${version}_$arch.deb"
debs=("$scratch"/package/*.deb)
[ ${#debs[@]} -eq 3 ] && [ -f "$deb" ] && [ -f "$devdeb" ] && [ -f "$libdeb" ] ||
  fail "cpack made not drevix, libdrevix$major and libdrevix-dev but: ${debs[*]}"
for package in "$deb" "$devdeb" "$libdeb"; do
  [ "$(dpkg-deb -f "$package" Version)" = "$version" ] || fail "$(basename "$package")'s version is not $version"
  [ -n "$(dpkg-deb -f "$package" Maintainer)" ] || fail "$(basename "$package") has no maintainer"
done
# The shared library's package: its SONAME's name, a shlibs file naming it,
# and the ldconfig trigger; the -dev package needs exactly its version.
mkdir "$scratch/libcontrol"
dpkg-deb -e "$libdeb" "$scratch/libcontrol"
grep -qx "libdrevix $major libdrevix$major (>= $version)" "$scratch/libcontrol/shlibs" ||
  fail "libdrevix$major's shlibs file is not right: $(cat "$scratch/libcontrol/shlibs" 2>&1)"
grep -qx 'activate-noawait ldconfig' "$scratch/libcontrol/triggers" || fail "libdrevix$major has no ldconfig trigger"
grep -q "libdrevix$major (= $version)" <<<"$(dpkg-deb -f "$devdeb" Depends)" ||
  fail "libdrevix-dev does not depend on libdrevix$major (= $version)"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libbz2 libplist libsodium libc6; do
  grep -q "\b$library" <<<"$depends" || fail "the package's Depends lacks $library: $depends"
done
echo "check_install: $(basename "$deb"), Depends: $depends"

# Errors and warnings fail the check; lintian's informational tags do not.
if command -v lintian >/dev/null; then
  verdict=$(lintian --allow-root "$deb" "$devdeb" "$libdeb" 2>&1) || true
  if grep -Eq '^[EW]: ' <<<"$verdict"; then
    fail "lintian finds fault with the packages:"$'\n'"$verdict"
  fi
  echo "check_install: lintian: no errors or warnings"
else
  echo "check_install: SKIP lintian: it is not installed" >&2
fi

# --- the programs, run from the unpacked package --------------------------
# All three installed side by side by dpkg, in a root of their own with a
# database of its own (the system's libraries they depend on are the
# machine's, so dependencies are not looked for there).
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --admindir="$root/var/lib/dpkg" --log=/dev/null --force-not-root --force-depends \
  --force-script-chrootless --no-triggers -i "$deb" "$libdeb" "$devdeb" >"$scratch/dpkg.log" 2>&1 ||
  fail "the three packages do not install side by side:"$'\n'"$(cat "$scratch/dpkg.log")"
for package in drevix "libdrevix$major" libdrevix-dev; do
  dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' "$package" | grep -q 'install ok installed' ||
    fail "$package is not installed in the private root"
done
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
[ -L "$root/usr/lib/$multiarch/libdrevix.so.$major" ] && [ -L "$root/usr/lib/$multiarch/libdrevix.so" ] ||
  fail "the packages do not give /usr/lib/$multiarch/libdrevix.so.$major and libdrevix.so"
for program in "${programs[@]}"; do
  [ -x "$root/usr/bin/$program" ] || fail "the package has no /usr/bin/$program"
  [ -f "$root/usr/share/man/man1/$program.1.gz" ] || fail "the package has no man1/$program.1.gz"
  [ -f "$root/usr/share/bash-completion/completions/$program" ] ||
    fail "the package has no bash-completion/completions/$program"
done
[ -f "$root/usr/share/lintian/overrides/drevix" ] || fail "the package has no lintian override"
bin="$root/usr/bin"

status=0
"$bin/DrevixApply" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] || fail "DrevixApply without arguments ended with status $status"
[ ! -s "$scratch/out" ] || fail "DrevixApply wrote to standard output"
[ "$(sed -n 1p "$scratch/err")" = "DrevixApply, a tool to apply Drevix binary patches" ] ||
  fail "DrevixApply's usage text is not on standard error"
grep -q '^Version 1\.1, using bzip2 library version .*\.$' "$scratch/err" ||
  fail "DrevixApply's usage text lacks its version line"

status=0
"$bin/Kantelo" >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] || fail "Kantelo without arguments ended with status $status"
[ ! -s "$scratch/err" ] || fail "Kantelo wrote to standard error"
[ "$(sed -n 1p "$scratch/out")" = "Kantelo, a tool to probe installed applications" ] ||
  fail "Kantelo's usage text is not on standard output"
[ "$(sed -n 3p "$scratch/out")" = "Version 1.0" ] || fail "Kantelo's usage text lacks its version line"

status=0
"$bin/DrevixTool" --help >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 0 ] || fail "DrevixTool --help ended with status $status"
grep -q '^usage: DrevixTool add' "$scratch/out" || fail "DrevixTool --help shows no usage"
[ "$("$bin/DrevixTool" --version)" = "DrevixTool $version" ] ||
  fail "DrevixTool --version does not show the project's version $version"

echo "check_install: the unpacked package's programs show their usage texts; DrevixTool $version"

# --- an updater built against the unpacked libdrevix-dev -----------------
# Once with pkg-config, once with CMake's find_package: each must link and
# answer for a file that no patch file holds.
if command -v c++ >/dev/null && command -v cc >/dev/null && command -v pkg-config >/dev/null; then
  export LD_LIBRARY_PATH="$root/usr/lib/$multiarch"
  cat >"$scratch/caller.cc" <<'EOF'
#include <drevix/drevix.h>

#include <cstdio>

int main(int argc, char** argv) {
  drevix::ApplyOutcome outcome;
  drevix::Error error = drevix::applyPatch(argv[0], "unused", argc > 1 ? argv[1] : "missing.patch", outcome);
  std::printf("%s %d %s\n", drevix::versionString(), static_cast<int>(outcome), drevix::errorName(error.code()));
  return error ? 1 : 0;
}
EOF
  pcdir=$(dirname "$(find "$root" -name drevix.pc -print -quit)")
  # The package's .pc names its prefix from where it lies, so it serves
  # from the unpacked root too.
  # shellcheck disable=SC2046
  c++ -std=c++20 -o "$scratch/caller" "$scratch/caller.cc" $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs drevix) ||
    fail "an updater does not build with pkg-config --cflags --libs drevix"
  [ "$("$scratch/caller")" = "$version 2 no error" ] || fail "the updater built with pkg-config answers wrongly"
  readelf -d "$scratch/caller" | grep -q "NEEDED.*libdrevix\.so\.$major" ||
    fail "the updater built with pkg-config does not link libdrevix.so.$major"
  # Static: the archive and what it needs, from pkg-config --static.
  # shellcheck disable=SC2046
  c++ -std=c++20 -o "$scratch/caller-static" "$scratch/caller.cc" -Wl,-Bstatic \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --static --libs-only-L drevix) -ldrevix -Wl,-Bdynamic \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --static --cflags --libs drevix | sed 's/ -ldrevix / /') ||
    fail "an updater does not link the static libdrevix with pkg-config --static"
  ! readelf -d "$scratch/caller-static" | grep -q 'NEEDED.*libdrevix' || fail "the static updater needs libdrevix.so"
  [ "$(LD_LIBRARY_PATH= "$scratch/caller-static")" = "$version 2 no error" ] ||
    fail "the updater linked statically answers wrongly"
  # The C API from C11, strictly.
  printf '%s\n' '#include <drevix/drevix_c.h>' '#include <stdio.h>' '#include <string.h>' \
    'int main(void) {' '  drevix_result* result = drevix_result_new();' \
    '  drevix_error code = drevix_apply("missing", "unused", "missing.patch", NULL, result);' \
    '  printf("%s %s %s\n", drevix_version(), DREVIX_VERSION_STRING, drevix_error_name(code));' \
    '  drevix_result_free(result);' '  return strcmp(drevix_version(), DREVIX_VERSION_STRING) != 0;' '}' \
    >"$scratch/caller.c"
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$scratch/c-caller" "$scratch/caller.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs drevix) ||
    fail "a C11 program does not build against drevix/drevix_c.h with pkg-config"
  c_said=$("$scratch/c-caller") || fail "the C program failed: $c_said"
  [ "$c_said" = "$version $version no entry" ] || fail "the C program answers wrongly: $c_said"
  # The header publishes only the codes its functions return.
  printf '%s\n' '#include <drevix/errors.h>' 'int main() { return static_cast<int>(drevix::ErrorCode::kRolledBack); }' \
    >"$scratch/unpublished.cc"
  # shellcheck disable=SC2046
  if c++ -std=c++20 -fsyntax-only $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags drevix) "$scratch/unpublished.cc" \
    2>/dev/null; then
    fail "drevix/errors.h publishes a code that no public function returns"
  fi
  # cmake_caller DIR LANGUAGE SOURCE PACKAGE TARGET WHO EXPECTED: a project
  # of one SOURCE that finds PACKAGE under the private root, built and run.
  cmake_caller() {
    local dir=$scratch/$1
    mkdir -p "$dir"
    cp "$scratch/$3" "$dir/"
    printf '%s\n' 'cmake_minimum_required(VERSION 3.25)' "project(caller $2)" "find_package($4 REQUIRED)" \
      "add_executable(caller $3)" "target_link_libraries(caller PRIVATE $5)" >"$dir/CMakeLists.txt"
    if ! { cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$root/usr" && cmake --build "$dir/build"; } \
      >"$dir.log" 2>&1; then
      fail "$6 does not build with find_package($4):"$'\n'"$(cat "$dir.log")"
    fi
    [ "$("$dir/build/caller")" = "$7" ] || fail "$6 built with find_package($4) answers wrongly"
  }
  cmake_caller cmake-caller CXX caller.cc Drevix Drevix::drevix "an updater" "$version 2 no error"
  # A C project: find_package(drevix), the shared library.
  cmake_caller cmake-c-caller C caller.c drevix drevix::drevix "a C program" "$version $version no entry"
  # The guide's C example, against the packages, installing a release that
  # the packaged DrevixTool made.
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -pedantic -Werror -o "$scratch/update_folder" "$source_dir/examples/update_folder.c" \
    $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs drevix) ||
    fail "examples/update_folder.c does not build against the packages"
  if command -v minisign >/dev/null; then
    minisign -G -W -p "$scratch/example.pub" -s "$scratch/example.sec" >/dev/null
    mkdir -p "$scratch/example-tree/bin"
    printf 'example\n' >"$scratch/example-tree/bin/app"
    "$bin/DrevixTool" release -q --product org.example.check --name 1.0 --seq 1 --sign "$scratch/example.sec" \
      "$scratch/example-release" "$scratch/example-tree" || fail "the packaged DrevixTool makes no release"
    said=$("$scratch/update_folder" "$scratch/example-release" "$scratch/example-folder" "$scratch/example.pub" \
      "$scratch/example-state" 2>"$scratch/example.err") ||
      fail "examples/update_folder failed: $(cat "$scratch/example.err")"
    [ "$said" = "$scratch/example-folder: installed" ] || fail "examples/update_folder says: $said"
    cmp -s "$scratch/example-folder/bin/app" "$scratch/example-tree/bin/app" ||
      fail "examples/update_folder did not install the release"
  fi
  echo "check_install: updaters build against libdrevix-dev: C++ and C11 with pkg-config (shared and --static)," \
    "find_package(Drevix) and find_package(drevix); examples/update_folder.c installs a release"
else
  echo "check_install: SKIP the updater build: c++ or pkg-config is not installed" >&2
fi
