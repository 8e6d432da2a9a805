#!/usr/bin/env bash
# The real-host job: the built modules inside Debian's Blender, on a virtual
# screen (Xvfb) so that Blender draws with the GPU (Mesa's llvmpipe).
#   1. each FRESH entry of tests/blender/cases as the first work of its own
#      Blender process (bind objects entered before any `with` readied them);
#   2. one Blender process for the rest: every module imports and initialises
#      once, the DRAWS, FACTS and CHECKS of every case file, and the project's
#      tests that apply to a real host;
#   3. the DRAWS and FACTS again on the stand-in host, compared with Blender's.
# Exit status 1 when anything failed. Argument: the package tree to load
# (default build/cp311).
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/cp311}"
for tool in blender xvfb-run; do
  if ! command -v "$tool" >/dev/null; then
    echo "blender job: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
export MESA_SHADER_CACHE_DISABLE=true
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# A Blender run that hangs is ended; the full run takes a few minutes alone
# and several times that on a loaded machine.
limit="${QM_BLENDER_TIMEOUT:-1800}"
# The virtual screen keeps its framebuffer in a file, so that a check can see
# what the window really shows: a folder per run, since a screen that is
# ending removes its file and may do so after the next one made its own.
in_blender() {
  local screen
  screen="$(mktemp -d -p "$work" screen.XXXXXX)"
  QM_XVFB_SCREEN="$screen/Xvfb_screen0" timeout "$limit" \
    xvfb-run -a -s "-screen 0 1280x1024x24 -fbdir $screen" \
    blender --factory-startup --python tests/blender/in_blender.py -- --build "$build" "$@"
}

status=0
echo "== real host: first use of bind objects in fresh Blender processes"
while read -r entry; do
  in_blender --fresh "$entry" 2>&1 | grep -E '^(ok|FAIL) |Error|Traceback|^  ' || true
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
done < <(/usr/bin/python3 tests/blender/in_blender.py --list-fresh)

echo "== real host: modules, draws, facts, checks and the project's tests inside Blender"
in_blender --out "$work/results.pkl" || status=1

echo "== real host: the same draws and facts on the stand-in host"
if [ -f "$work/results.pkl" ]; then
  /usr/bin/python3 tests/blender/standin.py --build "$build" --results "$work/results.pkl" || status=1
else
  echo "FAIL no results from Blender to compare"
  status=1
fi

[ "$status" -eq 0 ] && echo "real-host job: passed" || echo "real-host job: FAILED"
exit "$status"
