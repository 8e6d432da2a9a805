#!/usr/bin/env bash
# Set-up, build and every test: the suites on the stand-in host, once more
# with Python's debug allocator (which aborts on any use of the Python heap
# without the GIL, and overwrites freed memory), the same suites again on a
# build checked by AddressSanitizer and
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), then the real-host job
# inside Blender (scripts/blender_job.sh). Extra arguments go to every pytest
# run. Fails when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
export MESA_SHADER_CACHE_DISABLE=true
status=0
/usr/bin/python3 -m pytest -n auto "$@" || status=$?
PYTHONMALLOC=malloc_debug /usr/bin/python3 -m pytest -n auto "$@" || status=1
bash scripts/sanitize.sh "$@" || status=1
bash scripts/blender_job.sh || status=1
exit "$status"
