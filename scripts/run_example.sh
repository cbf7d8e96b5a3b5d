#!/usr/bin/env bash
# Fresh machine to a first result: installs what is missing, builds, and runs the end-to-end
# inspection example on synthetic photographs (a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

# Figures are written to files; no window is needed.
MPLBACKEND=Agg /usr/bin/python3 examples/synthetic_end_to_end.py "$@"
