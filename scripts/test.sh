#!/usr/bin/env bash
# Builds and runs the whole test suite, one test per core at a time. With
# "asan", the same suite in the AddressSanitizer + UndefinedBehaviorSanitizer
# build (build-asan/).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-release}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# As many tests at once as this process has cores (nproc follows the CPU
# affinity a container or taskset sets): the presets can only name a fixed
# number, and CMake 3.25's ctest takes no -j without one.
ctest --preset "$preset" -j "$(nproc)"
