#!/usr/bin/env bash
# Builds every extension module for every CPython found (Debian's python3 and
# any 3.13 with headers) into build/<tag>/quillmere2/, and lays out an
# installable quillmere2/ folder with all of them under build/dist/.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/cmake -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/build/dist" >/dev/null
cmake --build build/cmake
cmake --install build/cmake >/dev/null
