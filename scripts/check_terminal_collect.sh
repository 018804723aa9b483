#!/usr/bin/env bash
# Builds wheels the way a real install does, with
# PLOVANE_TERMINAL_COLLECT_LIBRARY naming collection libraries made here for
# the purpose and named as libraries ship, through links:
#
#   linked  CheckCollect.so -> ../vendor/CheckCollect-6.7.so, no SONAME
#   soname  libcheckcollect.so -> libcheckcollect.so.1 -> libcheckcollect.so.1.0,
#           SONAME libcheckcollect.so.1
#
# Each wheel must carry the library file under the name terminal_info
# records, in place of our stand-in; each is installed in a fresh virtual
# environment, where terminal_info must answer with that library's text.
# A plain build in the same build folder afterwards, once those libraries
# are gone, must carry the stand-in. A library that exports only the C name
# CTP_GetSystemInfo, and a static archive, must each stop the configure with
# a message that names the symbol or the file.
#
#   bash scripts/check_terminal_collect.sh
#
# It builds in a temporary folder of its own: the build of .venv under
# build/ is not touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/setup.sh"  # the build tools, in .venv
python="$root/.venv/bin/python"
cxx="${CXX:-c++}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$work/build"  # one build folder for every wheel, as a developer's would be

# collector <source file> <text>: a collection library's source, writing <text>.
collector() {
    cat >"$1" <<CPP
#include <cstring>
__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int& length) {
    static const char text[] = "$2";
    if (length < static_cast<int>(sizeof text)) return -1;
    std::memcpy(buffer, text, sizeof text);
    return 0;
}
CPP
}

# wheel <folder> [library]: builds the wheel into <folder>, naming [library]
# when given; prints the wheel's path.
wheel() {
    local define=()
    if [ -n "${2:-}" ]; then define=(--config-settings=cmake.define.PLOVANE_TERMINAL_COLLECT_LIBRARY="$2"); fi
    "$python" -m pip wheel --disable-pip-version-check -q --no-deps --no-build-isolation -w "$1" \
        --config-settings=build-dir="$build" "${define[@]}" "$root" >&2
    ls "$1"/*.whl
}

# carries <wheel> <library file name>...: the wheel's root holds terminal_info
# and exactly these libraries, each a whole ELF file rather than a link.
carries() {
    "$python" - "$@" <<'PY'
import stat, sys, zipfile
wheel, expected = zipfile.ZipFile(sys.argv[1]), set(sys.argv[2:])
root = {i.filename: i for i in wheel.infolist() if "/" not in i.filename}
libraries = {n for n in root if not n.startswith("terminal_info.")}
assert libraries == expected, (sorted(libraries), sorted(expected))
assert any(n.startswith("terminal_info.") and n.endswith(".so") for n in root), sorted(root)
for name in expected:
    assert not stat.S_ISLNK(root[name].external_attr >> 16), name + " is a link"
    assert wheel.read(name)[:4] == b"\x7fELF", name + " is not an ELF file"
PY
}

# answers <python> <library file name> <text>: terminal_info, imported by
# <python> with no library path, loads the library beside it and answers
# <text>.
answers() {
    # Away from the source tree, whose terminal_info/ would be found first.
    (cd "$work" && env -u LD_LIBRARY_PATH -u TERMINAL_COLLECT_WRITES "$1" - "$2" "$3") <<'PY'
import os, sys
import terminal_info
library, expected = sys.argv[1], sys.argv[2].encode()
beside = os.path.dirname(terminal_info.__file__)
text = terminal_info.get_system_info()
assert text == expected, text
mapped = {l.split()[-1] for l in open("/proc/self/maps") if "collect" in l.rsplit("/", 1)[-1].lower()}
assert mapped == {os.path.join(beside, library)}, mapped
print("terminal_info from %s, with %s: %s" % (beside, library, text.decode()))
PY
}

# The libraries, as a trading API ships them.
linked_text="HOST=check-linked;IP=198.51.100.7;DISK=CHECK-0001"
soname_text="HOST=check-soname;IP=198.51.100.8;DISK=CHECK-0002"
mkdir -p "$work/vendor" "$work/linked" "$work/soname"
collector "$work/vendor/linked.cpp" "$linked_text"
"$cxx" -shared -fPIC -O2 -o "$work/vendor/CheckCollect-6.7.so" "$work/vendor/linked.cpp"
ln -s ../vendor/CheckCollect-6.7.so "$work/linked/CheckCollect.so"
collector "$work/soname/soname.cpp" "$soname_text"
"$cxx" -shared -fPIC -O2 -Wl,-soname,libcheckcollect.so.1 -o "$work/soname/libcheckcollect.so.1.0" \
    "$work/soname/soname.cpp"
ln -s libcheckcollect.so.1.0 "$work/soname/libcheckcollect.so.1"
ln -s libcheckcollect.so.1 "$work/soname/libcheckcollect.so"

linked=$(wheel "$work/wheel-linked" "$work/linked/CheckCollect.so")
soname=$(wheel "$work/wheel-soname" "$work/soname/libcheckcollect.so")
rm -rf "$work/vendor" "$work/linked" "$work/soname"  # only the wheels' copies can be found now
plain=$(wheel "$work/wheel-plain")

carries "$linked" CheckCollect.so
carries "$soname" libcheckcollect.so.1
carries "$plain" libterminal_collect.so

# installed <name> <wheel> <library file name> <text>: the wheel installed
# in a fresh virtual environment answers with its library's text there.
installed() {
    local base
    base=$("$python" -c 'import sys; print(sys.base_prefix)')
    "$base/bin/python3" -m venv "$work/$1"
    # terminal_info needs none of the wheel's dependencies.
    "$work/$1/bin/python" -m pip install --disable-pip-version-check -q --no-deps "$2"
    answers "$work/$1/bin/python" "$3" "$4"
}
installed env-linked "$linked" CheckCollect.so "$linked_text"
installed env-soname "$soname" libcheckcollect.so.1 "$soname_text"
"$python" -m pip install --disable-pip-version-check -q --no-deps --target "$work/plain-site" "$plain"
PYTHONPATH="$work/plain-site" answers "$python" libterminal_collect.so \
    "HOST=standin-terminal;IP=192.0.2.10;MAC=00-00-5E-00-53-01;DISK=STANDIN-0001"

# Libraries that cannot serve stop the configure, naming what is wrong.
mkdir "$work/refused"
cat >"$work/refused/c_name.cpp" <<'CPP'
extern "C" __attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int* length) { return 0; }
CPP
"$cxx" -shared -fPIC -o "$work/refused/libcname.so" "$work/refused/c_name.cpp"
collector "$work/refused/archived.cpp" "HOST=check-archive"
"$cxx" -c -fPIC -o "$work/refused/archived.o" "$work/refused/archived.cpp"
ar rcs "$work/refused/libarchived.a" "$work/refused/archived.o"
# refused <library> <text>...: configuring with <library> fails, and the
# message (its lines joined) holds every <text>.
refused() {
    local library=$1 output
    shift
    if output=$(PATH="$root/.venv/bin:$PATH" cmake -S "$root" -B "$work/refused/build" -G Ninja \
            -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" -DPython_EXECUTABLE="$python" \
            -DPLOVANE_TERMINAL_COLLECT_LIBRARY="$library" 2>&1); then
        echo "configured with $library, which cannot serve" >&2
        return 1
    fi
    output=$(tr -s ' \n' '  ' <<<"$output")
    for text in "$@"; do
        if [[ "$output" != *"$text"* ]]; then
            echo "the refusal of $library does not say \"$text\": $output" >&2
            return 1
        fi
    done
    echo "refused: $library"
}
refused "$work/refused/libcname.so" "$work/refused/libcname.so" "_Z17CTP_GetSystemInfoPcRi" \
    "does not export CTP_GetSystemInfo(char*, int&)"
refused "$work/refused/libarchived.a" "not a shared library" "$work/refused/libarchived.a"
