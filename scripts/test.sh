#!/usr/bin/env bash
# Set-up, build and every test. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export MESA_SHADER_CACHE_DISABLE=true
exec /usr/bin/python3 -m pytest -n auto "$@"
