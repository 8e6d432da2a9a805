#!/usr/bin/env bash
# Set-up, build, and the main job on the stand-in host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export MESA_SHADER_CACHE_DISABLE=true
exec /usr/bin/python3 scripts/main_job.py "$@"
