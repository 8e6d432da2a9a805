#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# With --list, prints them one a line instead (the roots of scripts/roots.sh
# install the same ones).
set -euo pipefail

packages=(
  g++ cmake ninja-build pybind11-dev python3-dev
  python3-numpy python3-pyopencolorio python3-pytest python3-pytest-xdist python3-hypothesis
  python3-moderngl python3-openimageio libegl1 libegl-mesa0 libgl1-mesa-dri python3-scipy
  blender xvfb xauth debootstrap
)
if [ "${1:-}" = --list ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null; then
  apt_get=(sudo apt-get)
else
  echo "setup: missing packages ${missing[*]}; run this script as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
