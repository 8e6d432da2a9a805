#!/usr/bin/env bash
# Set-up, build and every test: the whole suite on the normal build, then the
# whole suite again on a build checked by AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh). Extra arguments go to
# both pytest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export MESA_SHADER_CACHE_DISABLE=true
/usr/bin/python3 -m pytest -n auto "$@"
bash scripts/sanitize.sh "$@"
