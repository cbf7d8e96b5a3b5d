#!/usr/bin/env bash
# Configures and builds the core, the seven modules (into src/morvane/), liblsd.so, tools and tests.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
# Each LibTorch translation unit takes about 1.4 GB to compile: cap the jobs by memory and cores.
cores=$(nproc)
mem_jobs=$(( $(awk '/MemAvailable/ {print $2}' /proc/meminfo) / 1700000 ))
jobs=$(( cores < 8 ? cores : 8 ))
if [ "$mem_jobs" -lt "$jobs" ]; then jobs=$(( mem_jobs > 1 ? mem_jobs : 1 )); fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build "$BUILD_DIR" -j "$jobs"
