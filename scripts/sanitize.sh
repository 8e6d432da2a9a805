#!/usr/bin/env bash
# Builds every module for Debian's python3 (3.11 here, 3.13 in the Debian 13 root) with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC) into build/asan/, and runs the whole suite
# on that build. The interpreter is not instrumented, so the sanitizer
# runtime is preloaded (libasan first, then libstdc++ for the interceptors of
# C++ exceptions), and Python allocates with malloc, so that its objects are
# checked too. Every report ends the process that made it (UndefinedBehavior
# checks are built not to recover), so it fails its test and the run; child
# interpreters that tests start inherit the same settings. Extra arguments go
# to pytest; QM_TEST_WORKERS sets the number of pytest workers (default auto).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD/build/asan"
cmake -S . -B "$root/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQM_SANITIZE=ON \
  -DQM_PYTHONS=/usr/bin/python3 -DQM_OUTPUT_ROOT="$root" >/dev/null
cmake --build "$root/cmake"

export LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so)"
# No leak report (the interpreter keeps its objects at exit); a failed huge
# allocation is a MemoryError, as without the sanitizer.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export PYTHONMALLOC=malloc
export MESA_SHADER_CACHE_DISABLE=true
tag="$(/usr/bin/python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])')"
export QM_BUILD_DIR="$root/$tag"
exec /usr/bin/python3 -m pytest -n "${QM_TEST_WORKERS:-auto}" "$@"
