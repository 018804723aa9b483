#!/usr/bin/env bash
# Prepares .venv in the work tree: pyenv's Python 3.9, the dependencies, the
# platform stand-ins (standins/) and our native modules, built incrementally
# under build/.
#
# PLOVANE_SANITIZE=1 prepares .venv-sanitize instead, with the modules built
# under AddressSanitizer and UndefinedBehaviorSanitizer (build/sanitize).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root/.venv"
# Named by no build setting, the collection library is our stand-in, which
# the tests and the demo run over, whatever the environment names.
unset PLOVANE_TERMINAL_COLLECT_LIBRARY
build=()
if [ "${PLOVANE_SANITIZE:-}" = 1 ]; then
    venv="$root/.venv-sanitize"
    build=(--config-settings=cmake.define.PLOVANE_SANITIZE=ON --config-settings=build-dir=build/sanitize)
fi

find_python39() {
    if [ -n "${PLOVANE_PYTHON:-}" ]; then echo "$PLOVANE_PYTHON"; return; fi
    local pyenv_root
    pyenv_root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    local found
    found=$(ls -d "$pyenv_root"/versions/3.9.* 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -z "$found" ] || [ ! -x "$found/bin/python" ]; then
        echo "setup: no Python 3.9 under $pyenv_root/versions; install one with 'pyenv install 3.9'" \
             "or point PLOVANE_PYTHON at a 3.9 interpreter" >&2
        exit 1
    fi
    echo "$found/bin/python"
}

if [ ! -x "$venv/bin/python" ]; then
    python=$(find_python39)
    echo "setup: creating $(basename "$venv") with $python"
    "$python" -m venv "$venv"
fi
if ! "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 9))'; then
    echo "setup: $(basename "$venv") is not Python 3.9; remove it and run again" >&2
    exit 1
fi

pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
stamp="$venv/.requirements"
if ! cmp -s "$root/requirements-dev.txt" "$stamp" 2>/dev/null; then
    "${pip[@]}" install -r "$root/requirements-dev.txt"
    cp "$root/requirements-dev.txt" "$stamp"
fi
rm -rf "$root/standins/build"  # setuptools builds in the tree; drop stale copies
"${pip[@]}" install --no-deps --force-reinstall "$root/standins"
"${pip[@]}" install --no-deps --force-reinstall --no-build-isolation "${build[@]}" "$root"
# The library can also be named through CMAKE_ARGS or SKBUILD_CMAKE_DEFINE,
# which may carry other settings too: what the build linked shows in the
# version, labelled +standin for the stand-in.
if ! "$venv/bin/python" -c 'import importlib.metadata as m, sys; sys.exit(not m.version("plovane-native").endswith("+standin"))'; then
    echo "setup: the build linked a collection library that the environment named (CMAKE_ARGS," \
         "SKBUILD_CMAKE_DEFINE or SKBUILD_CMAKE_ARGS), but the tests and the demo run over the" \
         "stand-in: run again without it" >&2
    exit 1
fi
