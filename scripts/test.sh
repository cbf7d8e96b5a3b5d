#!/usr/bin/env bash
# Fresh machine to test results: installs what is missing, builds, runs the C++ tests and pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

BUILD_DIR=${BUILD_DIR:-build}
ctest --test-dir "$BUILD_DIR" --output-on-failure -j 4

# The display tests open real windows: give them a virtual screen.
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 -m pytest -q tests/python
