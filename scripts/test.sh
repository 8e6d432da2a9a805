#!/usr/bin/env bash
# Set-up, build and every test: the suites on the stand-in host, the same
# suites again on a build checked by AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), then the real-host job
# inside Blender (scripts/blender_job.sh). Extra arguments go to both pytest
# runs. Fails when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export MESA_SHADER_CACHE_DISABLE=true
status=0
/usr/bin/python3 -m pytest -n auto "$@" || status=$?
bash scripts/sanitize.sh "$@" || status=1
bash scripts/blender_job.sh || status=1
exit "$status"
