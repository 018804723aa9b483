#!/usr/bin/env bash
# Sets up .venv, generates the small sample data set under demo-data/ and
# runs the research script over it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"
export PLOVANE_INFO_PATH="$root/demo-data/info"
export PLOVANE_ROOT_PATH="$root/demo-data/root"
"$root/.venv/bin/python" -m sample_market "$PLOVANE_INFO_PATH" >/dev/null
exec "$root/.venv/bin/python" "$root/scripts/research.py"
