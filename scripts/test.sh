#!/usr/bin/env bash
# Set-up, build and every test, on three hosts side by side:
#   this machine   the suites on the stand-in host, once more with Python's
#                  debug allocator (which aborts on any use of the Python heap
#                  without the GIL, and overwrites freed memory), the same
#                  suites again on a build checked by AddressSanitizer and
#                  UndefinedBehaviorSanitizer (scripts/sanitize.sh), then the
#                  real-host job inside Blender (scripts/blender_job.sh);
#   Debian 13      the job of scripts/roots.sh in a Debian 13 root (3.13
#                  build: suite, sanitizer suite, Blender 4.3);
#   unstable       the job of scripts/roots.sh in a Debian unstable root
#                  (3.14 test build: Blender 5.2, suite).
# The root jobs run in the background with their output kept in
# build/ci/<job>.log and printed at the end; a summary line per job closes
# the run. Extra arguments go to this machine's pytest runs. Fails when any
# job failed. QM_TEST_WORKERS sets the pytest workers of every suite run
# (default 5: three suites share the machine). QM_ROOT_JOBS=0 leaves the two
# root jobs out, for a quicker run on this machine alone.
set -uo pipefail
cd "$(dirname "$0")/.."
export MESA_SHADER_CACHE_DISABLE=true
export QM_TEST_WORKERS="${QM_TEST_WORKERS:-5}"
logs="$PWD/build/ci"
rm -rf "$logs"
mkdir -p "$logs"

elapsed() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}

# A job in the background: its output into build/ci/<name>.log, its exit
# status and time into build/ci/<name>.status.
background=()
start_job() {
  local name="$1"
  shift
  (
    start=$SECONDS
    rc=0
    "$@" > "$logs/$name.log" 2>&1 || rc=$?
    echo "$rc $((SECONDS - start))" > "$logs/$name.status"
  ) &
  background+=("$name")
}

summary=()
status=0
# A step on this machine, in the foreground.
host_step() {
  local name="$1" start=$SECONDS rc=0
  shift
  echo "== this machine: $name"
  "$@" || rc=$?
  summary+=("$(printf '%-40s %s (%s)' "this machine: $name" \
    "$([ $rc -eq 0 ] && echo passed || echo FAILED)" "$(elapsed $((SECONDS - start)))")")
  [ $rc -eq 0 ] || status=1
  return $rc
}

run_start=$SECONDS
if host_step "set-up" bash scripts/setup.sh; then
  if [ "${QM_ROOT_JOBS:-1}" != 0 ]; then
    start_job debian13 bash scripts/roots.sh job trixie
    start_job unstable bash scripts/roots.sh job sid
  fi
  if host_step "build" bash scripts/build.sh; then
    host_step "suite" /usr/bin/python3 -m pytest -n "$QM_TEST_WORKERS" "$@"
    host_step "suite, debug allocator" env PYTHONMALLOC=malloc_debug \
      /usr/bin/python3 -m pytest -n "$QM_TEST_WORKERS" "$@"
    host_step "sanitizer suite" bash scripts/sanitize.sh "$@"
    host_step "real-host job (Blender 3.4)" bash scripts/blender_job.sh
  fi
fi
wait

for name in "${background[@]}"; do
  echo
  echo "==================== $name (build/ci/$name.log)"
  cat "$logs/$name.log"
  read -r rc took < "$logs/$name.status" || { rc=1 took=0; }
  summary+=("$(printf '%-40s %s (%s)' "$name job" \
    "$([ "$rc" -eq 0 ] && echo passed || echo FAILED)" "$(elapsed "$took")")")
  [ "$rc" -eq 0 ] || status=1
  # the job's own summary, the last block of its log
  while IFS= read -r line; do summary+=("  $line"); done < <(tac "$logs/$name.log" | sed '/^$/q' | tac | sed '/^$/d')
done

echo
echo "==================== summary"
printf '%s\n' "${summary[@]}"
echo "whole run: $([ $status -eq 0 ] && echo passed || echo FAILED) ($(elapsed $((SECONDS - run_start))))"
exit "$status"
