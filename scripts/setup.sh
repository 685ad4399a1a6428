#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need
# (only those missing), builds the release tree in build/ and runs the demo.
# Not nginx, which only the update benchmark runs, privately: installing
# Debian's starts a web server on port 80, so that is left to whoever runs it.
# Without root it installs them through sudo; where there is no sudo either,
# it prints the command for root and exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  zlib1g-dev libbz2-dev bzip2 liblzma-dev libzstd-dev libbrotli-dev libdivsufsort-dev libplist-dev libglib2.0-dev libyaml-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev libcurl4-openssl-dev
  bsdiff util-linux time strace python3 rsync openssl curl xz-utils
  clang libclang-rt-14-dev
  groff-base mandoc dpkg-dev lintian
  libsodium-dev libarchive-dev libarchive-tools minisign
  python3-dev
)

# The benchmark corpus and the Node binding's node-addon-api come from the
# npm registry; any npm will do. The binding builds against node's headers:
# Debian's libnode-dev, or those a node from elsewhere brings.
command -v npm >/dev/null || packages+=(npm)
command -v node >/dev/null || packages+=(nodejs)
[ -f /usr/include/node/node_api.h ] || packages+=(libnode-dev)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      # Nothing to become root with: say what root should run, and stop
      # before a build that would fail for want of them.
      {
        echo "setup.sh: these packages are missing, and installing them needs root (there is no sudo):"
        echo "  ${missing[*]}"
        echo "Run as root:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
        echo "then run ./scripts/setup.sh again."
      } >&2
      exit 1
    fi
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# node-addon-api's headers, as package-lock.json pins them; without them
# the build leaves the Node binding out.
(cd bindings/node && npm ci --no-audit --no-fund --loglevel=error) ||
  echo "setup.sh: npm could not fetch node-addon-api; the Node binding is not built" >&2

cmake --preset release >/dev/null
cmake --build --preset release

if [ "${1:-}" != "--no-demo" ]; then
  ./scripts/demo.sh
fi
