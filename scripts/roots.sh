#!/usr/bin/env bash
# The jobs on newer Debian releases, each inside a Debian root of its own
# (made with debootstrap), with that release's Python, NumPy, pybind11, GCC
# and Blender. Run as root.
#
#   roots.sh prepare SUITE      make the root, or reuse it when it is complete
#   roots.sh clone SUITE        put this checkout's HEAD into the root
#   roots.sh run SUITE CMD...   run a command inside the root, in that clone
#   roots.sh job SUITE          all of the above, then the release's job:
#     trixie  (Debian 13)       build for its python3 (3.13), the whole suite,
#                               the sanitizer suite, the real-host job (Blender 4.3)
#     sid     (unstable)        a test build for its python3 (3.14) kept out of
#                               the package trees, the real-host job (Blender 5.2),
#                               the whole suite on that build
#
# Roots live in $QM_ROOTS/<suite> (default /var/cache/quillmere2/roots), outside
# any checkout. A root is complete when debootstrap finished and the stamp file
# written after the package installs names the packages wanted now; otherwise
# the missing part is made (from nothing when debootstrap did not finish).
# Every checkout gets its own clone inside the root (/srv/quillmere2/<name>),
# brought to the checkout's HEAD each run (committed work only); its build
# folders are kept, so builds are incremental.
#
# Settings: QM_TEST_WORKERS (pytest workers per suite run, default auto).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout="$PWD"
self="$checkout/scripts/roots.sh"
roots="${QM_ROOTS:-/var/cache/quillmere2/roots}"
stamp_name=.quillmere2-packages

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 2 ] || usage
command="$1" suite="$2"
shift 2
case "$suite" in
  trixie|sid) ;;
  *) echo "roots: no job for the suite '$suite' (trixie, sid)" >&2; exit 2 ;;
esac
root="$roots/$suite"
# The clone of this checkout inside the root, named after the checkout's
# folder and path so that several checkouts can share one root.
clone="/srv/quillmere2/$(basename "$checkout")-$(printf %s "$checkout" | cksum | cut -d' ' -f1)"

apt_options=()
# The registry's unstable snapshot is older than its release file's validity.
[ "$suite" = sid ] && apt_options=(-o Acquire::Check-Valid-Until=false)

# The packages of scripts/setup.sh, plus what building in a root needs.
wanted_packages() {
  {
    bash scripts/setup.sh --list | grep -vx debootstrap
    echo git
    echo gdb
    # Debian's Blender 5.2 starts its extension add-on with cattrs and
    # requests, which the package does not depend on.
    if [ "$suite" = sid ]; then printf '%s\n' python3-cattr python3-requests; fi
  } | sort -u
}

mounts=(proc dev sys)

mount_root() {
  mountpoint -q "$root/proc" || mount -t proc proc "$root/proc"
  mountpoint -q "$root/dev" || mount --bind /dev "$root/dev"
  mountpoint -q "$root/sys" || mount --bind /sys "$root/sys"
}

unmount_root() {
  local m
  for m in "${mounts[@]}"; do
    if mountpoint -q "$root/$m"; then umount "$root/$m"; fi
  done
}

# Inside the root: no network (the job needs none, and Xvfb's abstract
# sockets must not meet the host's), a clean environment.
in_root() {
  local dir="$1"
  shift
  unshare --net chroot "$root" /usr/bin/env -i \
    HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 TERM=dumb MESA_SHADER_CACHE_DISABLE=true \
    QM_TEST_WORKERS="${QM_TEST_WORKERS:-auto}" \
    /bin/bash -c 'cd "$0" && exec "$@"' "$dir" "$@"
}

# Runs apt inside the root (with the network, unlike in_root).
in_apt() {
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

prepare() {
  [ "$(id -u)" -eq 0 ] || { echo "roots: run as root (debootstrap, chroot, mount)" >&2; exit 1; }
  mkdir -p "$roots"
  # One set-up of a root at a time; the lock goes with this process.
  exec 8>"$roots/$suite.lock"
  flock 8
  local want
  want="$(wanted_packages)"
  if [ -f "$root/$stamp_name" ] && [ "$(cat "$root/$stamp_name")" = "$want" ]; then
    mount_root
    flock -u 8
    echo "roots: $suite: reusing $root"
    return 0
  fi
  # debootstrap removes its own work folder last: a root without it and with
  # apt in place is a finished base system.
  if [ ! -x "$root/usr/bin/apt-get" ] || [ -d "$root/debootstrap" ]; then
    echo "roots: $suite: making $root with debootstrap"
    if [ -e "$root" ]; then
      unmount_root
      rm -rf --one-file-system "$root"
    fi
    debootstrap --variant=minbase "$suite" "$root"
  fi
  mount_root
  rm -f "$root/$stamp_name"
  echo "roots: $suite: installing packages"
  in_apt apt-get "${apt_options[@]}" -q update
  local available=() missing=() p
  for p in $want; do
    if [ -n "$(in_apt apt-cache show --no-all-versions "$p" 2>/dev/null)" ]; then
      available+=("$p")
    else
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] || echo "roots: $suite: not in this release: ${missing[*]}"
  in_apt apt-get "${apt_options[@]}" install -y -q --no-install-recommends "${available[@]}"
  in_apt apt-get clean
  printf '%s\n' "$want" > "$root/$stamp_name"
  flock -u 8
  echo "roots: $suite: $root is complete"
}

put_clone() {
  local dest="$root$clone"
  mkdir -p "$dest"
  [ -d "$dest/.git" ] || git init -q "$dest"
  git -C "$dest" fetch -q --no-tags "$checkout" HEAD
  git -C "$dest" checkout -q --detach -f FETCH_HEAD
  # Build folders stay (incremental builds); everything else is HEAD's.
  git -C "$dest" clean -q -ffdx -e /build/
  echo "roots: $suite: $(git -C "$dest" log --oneline -1) in $clone"
}

# Job steps: each runs to its end (set-up steps in a process of their own, so
# that their first failing command ends them); the job fails when any failed.
summary=()
job_status=0
step() {
  local name="$1" start rc=0
  shift
  start=$SECONDS
  echo
  echo "== $suite: $name"
  "$@" || rc=$?
  local took=$(( SECONDS - start ))
  local line
  line="$(printf '%-36s %s (%dm%02ds)' "$suite: $name" "$([ $rc -eq 0 ] && echo passed || echo FAILED)" $((took / 60)) $((took % 60)))"
  summary+=("$line")
  echo "$line"
  [ $rc -eq 0 ] || job_status=1
  return $rc
}

build_in_root() {
  # $1: output root of the package trees (relative to the clone)
  in_root "$clone" bash -c '
    cmake -S . -B "$0/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_PYTHONS=/usr/bin/python3 \
      -DQM_OUTPUT_ROOT="$PWD/$0" -DCMAKE_CXX_FLAGS=-Werror >/dev/null &&
    cmake --build "$0/cmake"' "$1"
}

tag_in_root() {
  in_root / /usr/bin/python3 -c 'import sys; print("cp%d%d" % sys.version_info[:2])'
}

suite_in_root() {
  # $1: package tree to test
  in_root "$clone" env QM_BUILD_DIR="$clone/$1" /usr/bin/python3 -m pytest \
    -n "${QM_TEST_WORKERS:-auto}"
}

job() {
  step "root set-up" bash "$self" prepare "$suite" || finish
  step "clone of HEAD" bash "$self" put-clone "$suite" || finish
  local tag
  tag="$(tag_in_root)"
  case "$suite" in
    trixie)
      if step "build for $tag" build_in_root build; then
        step "suite on $tag" suite_in_root "build/$tag" || true
        step "sanitizer suite on $tag" in_root "$clone" bash scripts/sanitize.sh || true
        step "real-host job on $tag" in_root "$clone" bash scripts/blender_job.sh "build/$tag" || true
      fi
      ;;
    sid)
      # A test build for the real-host job only: its own output root, never
      # a package tree of build/ or build/dist.
      if step "test build for $tag" build_in_root build/hosttest; then
        step "real-host job on $tag" in_root "$clone" bash scripts/blender_job.sh "build/hosttest/$tag" || true
        step "suite on $tag" suite_in_root "build/hosttest/$tag" || true
      fi
      ;;
  esac
  finish
}

finish() {
  echo
  printf '%s\n' "${summary[@]}"
  exit "$job_status"
}

case "$command" in
  prepare) prepare ;;
  clone) prepare; put_clone ;;
  put-clone) put_clone ;;
  run) prepare; in_root "$clone" "$@" ;;
  job)
    # One job at a time per clone.
    mkdir -p "$roots"
    exec 9>"$roots/$suite.$(basename "$clone").lock"
    flock 9
    job ;;
  *) usage ;;
esac
