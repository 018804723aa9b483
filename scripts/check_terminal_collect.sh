#!/usr/bin/env bash
# Builds the wheel the way a real install does, with
# PLOVANE_TERMINAL_COLLECT_LIBRARY naming a collection library made here for
# the purpose, and checks that the wheel carries that library beside
# terminal_info in place of our stand-in, and that terminal_info, installed
# from the wheel, answers with that library's text.
#
#   bash scripts/check_terminal_collect.sh
#
# It builds in a temporary folder of its own: the build of .venv under
# build/ keeps the stand-in.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"  # the build tools, in .venv
python="$root/.venv/bin/python"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A library as a trading API may ship one: no "lib" prefix and no SONAME.
mkdir "$work/lib"
cat >"$work/lib/collect.cpp" <<'CPP'
#include <cstring>
__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int& length) {
    static const char text[] = "HOST=check-terminal;IP=198.51.100.7;DISK=CHECK-0002";
    if (length < static_cast<int>(sizeof text)) return -1;
    std::memcpy(buffer, text, sizeof text);
    return 0;
}
CPP
"${CXX:-c++}" -shared -fPIC -O2 -o "$work/lib/CheckCollect.so" "$work/lib/collect.cpp"

"$python" -m pip wheel --disable-pip-version-check -q --no-deps --no-build-isolation -w "$work/wheel" \
    --config-settings=build-dir="$work/build" \
    --config-settings=cmake.define.PLOVANE_TERMINAL_COLLECT_LIBRARY="$work/lib/CheckCollect.so" \
    "$root"
rm -rf "$work/lib" "$work/build"  # only the wheel's copy can be found now
wheel=$(ls "$work"/wheel/*.whl)
"$python" -m pip install --disable-pip-version-check -q --no-deps --target "$work/site" "$wheel"

"$python" - "$wheel" <<'PY'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
root = [n for n in names if "/" not in n]
assert "CheckCollect.so" in root, root
assert not any("terminal_collect" in n for n in names), "the stand-in is in the wheel"
assert any(n.startswith("terminal_info.") and n.endswith(".so") for n in root), root
PY

env -u LD_LIBRARY_PATH -u TERMINAL_COLLECT_WRITES PYTHONPATH="$work/site" "$python" - "$work/site" <<'PY'
import os, sys
import terminal_info
site = sys.argv[1]
assert os.path.dirname(terminal_info.__file__) == site, terminal_info.__file__
text = terminal_info.get_system_info()
assert text == b"HOST=check-terminal;IP=198.51.100.7;DISK=CHECK-0002", text
libraries = ("CheckCollect.so", "libterminal_collect.so")
loaded = {line.split()[-1] for line in open("/proc/self/maps") if line.rstrip().endswith(libraries)}
assert loaded == {os.path.join(site, "CheckCollect.so")}, loaded
print("terminal_info from a wheel built with PLOVANE_TERMINAL_COLLECT_LIBRARY:", text.decode())
PY
