#!/usr/bin/env bash
# Sets up .venv (see setup.sh) and runs the whole test suite.
#
#   bash scripts/test.sh [pytest arguments]
#   bash scripts/test.sh --sanitize [pytest arguments]
#
# --sanitize runs the suite on a build of the modules under AddressSanitizer
# and UndefinedBehaviorSanitizer (in .venv-sanitize); any report fails the run.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [ "${1:-}" = "--sanitize" ]; then
    shift
    PLOVANE_SANITIZE=1 bash "$root/scripts/setup.sh"
    # The interpreter is not instrumented: the sanitizer runtime is loaded
    # first. Leaks are not reported (the interpreter keeps objects to its end).
    export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    exec "$root/.venv-sanitize/bin/python" -m pytest tests "$@"
fi
bash "$root/scripts/setup.sh"
exec "$root/.venv/bin/python" -m pytest tests "$@"
