#!/usr/bin/env bash
# Installs the Debian packages morvane needs that are not installed yet.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libtorch-dev python3-torch python3-torchvision
  libopencv-dev python3-opencv
  pybind11-dev python3-pybind11 python3-dev
  libeigen3-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libonnx-dev
  python3-numpy python3-pil python3-pil.imagetk python3-scipy python3-sklearn python3-skimage
  python3-matplotlib python3-tk python3-tqdm python3-pytest python3-onnx
  xvfb x11-utils xauth
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
