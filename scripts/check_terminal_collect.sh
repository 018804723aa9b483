#!/usr/bin/env bash
# Builds wheels the way a real install does, with
# PLOVANE_TERMINAL_COLLECT_LIBRARY naming collection libraries made here for
# the purpose and named as libraries ship, through links:
#
#   linked  CheckCollect.so -> ../vendor/CheckCollect-6.7.so, no SONAME
#   soname  libcheckcollect.so -> libcheckcollect.so.1 -> libcheckcollect.so.1.0,
#           SONAME libcheckcollect.so.1
#   space   "with space/lib collect space.so", no SONAME
#
# Each wheel must carry the library file under the name terminal_info
# records, in place of our stand-in; each is installed in a fresh virtual
# environment, where terminal_info must answer with that library's text.
# CMake re-running itself in that build folder afterwards must warn that it
# drops the library named last, and say that it links the stand-in. A plain
# build in the same build folder, once those libraries are gone, must carry
# the stand-in.
#
# Then configures alone, in one other build folder. A library that exports
# only the C name CTP_GetSystemInfo, a static archive, a library for another
# machine and a value that CMake reads as false must each stop the configure
# with a message that names the symbol or the file. A library that needs one
# the system's loader does not find must be warned about, naming that one.
# The environment variable PLOVANE_TERMINAL_COLLECT_LIBRARY must be taken
# when the CMake setting is not given, and the configure must say so.
#
#   bash scripts/check_terminal_collect.sh
#
# It builds in a temporary folder of its own: the build of .venv under
# build/ is not touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
unset PLOVANE_TERMINAL_COLLECT_LIBRARY  # named here only where a case names it
bash "$root/scripts/setup.sh"  # the build tools, in .venv
python="$root/.venv/bin/python"
cxx="${CXX:-c++}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$work/build"  # one build folder for every wheel, as a developer's would be
export PATH="$root/.venv/bin:$PATH"  # CMake and Ninja, for the builds run here directly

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
# A mapping's path is its sixth field, and may hold spaces.
mapped = {l.split(None, 5)[-1].rstrip("\n") for l in open("/proc/self/maps")
          if "collect" in l.rsplit("/", 1)[-1].lower()}
assert mapped == {os.path.join(beside, library)}, mapped
print("terminal_info from %s, with %s: %s" % (beside, library, text.decode()))
PY
}

# says <case> <output> <text>...: <output>, its lines joined, holds every <text>.
says() {
    local case=$1 output text
    output=$(tr -s ' \n' '  ' <<<"$2")
    shift 2
    for text in "$@"; do
        if [[ "$output" != *"$text"* ]]; then
            echo "$case: the output does not say \"$text\": $output" >&2
            return 1
        fi
    done
    echo "$case: says$(printf ' "%s"' "$@")"
}

# The libraries, as a trading API ships them.
linked_text="HOST=check-linked;IP=198.51.100.7;DISK=CHECK-0001"
soname_text="HOST=check-soname;IP=198.51.100.8;DISK=CHECK-0002"
space_text="HOST=check-space;IP=198.51.100.9;DISK=CHECK-0003"
space_library="$work/with space/lib collect space.so"
mkdir -p "$work/vendor" "$work/linked" "$work/soname" "$work/with space"
collector "$work/vendor/linked.cpp" "$linked_text"
"$cxx" -shared -fPIC -O2 -o "$work/vendor/CheckCollect-6.7.so" "$work/vendor/linked.cpp"
ln -s ../vendor/CheckCollect-6.7.so "$work/linked/CheckCollect.so"
collector "$work/soname/soname.cpp" "$soname_text"
"$cxx" -shared -fPIC -O2 -Wl,-soname,libcheckcollect.so.1 -o "$work/soname/libcheckcollect.so.1.0" \
    "$work/soname/soname.cpp"
ln -s libcheckcollect.so.1.0 "$work/soname/libcheckcollect.so.1"
ln -s libcheckcollect.so.1 "$work/soname/libcheckcollect.so"
collector "$work/with space/space.cpp" "$space_text"
"$cxx" -shared -fPIC -O2 -o "$space_library" "$work/with space/space.cpp"

linked=$(wheel "$work/wheel-linked" "$work/linked/CheckCollect.so")
soname=$(wheel "$work/wheel-soname" "$work/soname/libcheckcollect.so")
space=$(wheel "$work/wheel-space" "$space_library")

# The build's own re-run of CMake (here because its cache is newer than its
# build files, as after CMakeLists.txt changes) is given no setting.
touch "$build/CMakeCache.txt"
says "re-run" "$(cmake --build "$build" --target terminal_info 2>&1)" \
    "drops the collection library $space_library" "terminal_info links the stand-in collection library"

rm -rf "$work/vendor" "$work/linked" "$work/soname" "$work/with space"  # only the wheels' copies can be found now
plain=$(wheel "$work/wheel-plain")

carries "$linked" CheckCollect.so
carries "$soname" libcheckcollect.so.1
carries "$space" "lib collect space.so"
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
installed env-space "$space" "lib collect space.so" "$space_text"
"$python" -m pip install --disable-pip-version-check -q --no-deps --target "$work/plain-site" "$plain"
PYTHONPATH="$work/plain-site" answers "$python" libterminal_collect.so \
    "HOST=standin-terminal;IP=192.0.2.10;MAC=00-00-5E-00-53-01;DISK=STANDIN-0001"

# Configures alone, each in the same build folder.
libraries="$work/configured"
mkdir "$libraries"
cat >"$libraries/c_name.cpp" <<'CPP'
extern "C" __attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int* length) { return 0; }
CPP
"$cxx" -shared -fPIC -o "$libraries/libcname.so" "$libraries/c_name.cpp"
collector "$libraries/archived.cpp" "HOST=check-archive"
"$cxx" -c -fPIC -o "$libraries/archived.o" "$libraries/archived.cpp"
ar rcs "$libraries/libarchived.a" "$libraries/archived.o"
collector "$libraries/check.cpp" "HOST=check-configure"
"$cxx" -shared -fPIC -o "$libraries/libcheck.so" "$libraries/check.cpp"
# The same library with its ELF machine field (e_machine, at offset 18, little
# endian here) set to AArch64 (183).
cp "$libraries/libcheck.so" "$libraries/libcheckarm.so"
printf '\267\000' | dd of="$libraries/libcheckarm.so" bs=1 seek=18 conv=notrunc status=none
# libncdep.so needs libnchelper.so, which lies beside it only.
cat >"$libraries/helper.cpp" <<'CPP'
__attribute__((visibility("default"))) int nc_helper() { return 1; }
CPP
"$cxx" -shared -fPIC -o "$libraries/libnchelper.so" "$libraries/helper.cpp"
cat >"$libraries/dep.cpp" <<'CPP'
int nc_helper();
__attribute__((visibility("default"))) int CTP_GetSystemInfo(char* buffer, int& length) { return nc_helper(); }
CPP
"$cxx" -shared -fPIC -o "$libraries/libncdep.so" "$libraries/dep.cpp" -L"$libraries" -lnchelper

# configure [argument...]: configures the source tree; prints its output
# (both streams) and fails as it fails.
configure() {
    cmake -S "$root" -B "$work/configure" -G Ninja -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" \
        -DPython_EXECUTABLE="$python" "$@" 2>&1
}
# refused <library> <text>...: configuring with <library> fails, and the
# message holds every <text>.
refused() {
    local library=$1 output
    shift
    if output=$(configure -DPLOVANE_TERMINAL_COLLECT_LIBRARY="$library"); then
        echo "configured with $library, which cannot serve" >&2
        return 1
    fi
    says "refused $library" "$output" "$@"
}
refused "$libraries/libcname.so" "$libraries/libcname.so" "_Z17CTP_GetSystemInfoPcRi" \
    "does not export CTP_GetSystemInfo(char*, int&)"
refused "$libraries/libarchived.a" "not a shared library" "$libraries/libarchived.a"
refused "$libraries/libcheckarm.so" "$libraries/libcheckarm.so is built for ELF64, little endian, AArch64" \
    "but terminal_info is built for"
refused OFF "not an absolute path: OFF"
says "needs a library" "$(configure -DPLOVANE_TERMINAL_COLLECT_LIBRARY="$libraries/libncdep.so")" \
    "$libraries/libncdep.so needs libnchelper.so, which the system's loader does not find"
says "environment" "$(PLOVANE_TERMINAL_COLLECT_LIBRARY="$libraries/libcheck.so" configure)" \
    "terminal_info links the collection library $libraries/libcheck.so (from the environment variable"
