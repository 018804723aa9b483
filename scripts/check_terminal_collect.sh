#!/usr/bin/env bash
# Builds wheels the way a real install does, with
# PLOVANE_TERMINAL_COLLECT_LIBRARY naming collection libraries made here for
# the purpose and named as libraries ship, through links:
#
#   linked   CheckCollect.so -> ../vendor/CheckCollect-6.7.so, no SONAME, its
#            ELF OS ABI GNU (as libraries with GNU extensions are marked)
#   soname   libcheckcollect.so -> libcheckcollect.so.1 -> libcheckcollect.so.1.0,
#            SONAME libcheckcollect.so.1
#   space    "with space/lib collect space.so", no SONAME
#   odd      a folder and a file name holding ; " ${HOME} and a backslash
#            (the folder only), no SONAME
#   upgrade  libupg.so, SONAME libupg.so.1, then the vendor's new file,
#            SONAME libupg.so.2, copied over it with its older date (cp -p),
#            each built in turn in the same build folder
#
# Each wheel must carry the library file under the name terminal_info
# records, in place of our stand-in; each is installed in a fresh virtual
# environment, where terminal_info must answer with that library's text, even
# with LD_LIBRARY_PATH naming a folder that holds another library of that
# name (the module's run path is searched first). The soname wheel is
# installed over the stand-in wheel, which pip must replace. CMake re-running
# itself in that build folder must warn that it drops the library named last,
# and say that it links the stand-in. A plain build in the same build folder,
# once those libraries are gone, must carry the stand-in and say so in its
# file name (version 0.1.0+standin), beside a wheel of the trading API's
# library, whose name it must not take; so must a build whose setting is
# mistyped or empty. The set-up of .venv must build the stand-in even when
# the environment variable names a library.
#
# Then configures alone, in one other build folder. A library that exports
# only the C name CTP_GetSystemInfo, a static archive, a library for another
# machine, for another byte order or for another operating system, one whose
# SONAME holds a slash (also named through a link), one whose recorded name
# holds a backslash, a program (a position-independent executable), a value
# that CMake reads as false, a broken link, a folder, a path ending in /, a
# path starting with ~ and a relative path from the environment variable must
# each stop the configure with a message that names the file and the reason.
# A library that needs one the system's loader does not find, and one whose
# own run path names a folder of this machine, must be warned about, naming
# that one or that folder. The environment variable
# PLOVANE_TERMINAL_COLLECT_LIBRARY must be taken when the CMake setting is
# not given, and the configure must say so.
#
#   bash scripts/check_terminal_collect.sh
#
# It builds in a temporary folder of its own: the build of .venv under
# build/ is not touched, except by the set-up it runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
unset PLOVANE_TERMINAL_COLLECT_LIBRARY  # named here only where a case names it
python="$root/.venv/bin/python"
cxx="${CXX:-c++}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build="$work/build"  # one build folder for every wheel, as a developer's would be
setting=PLOVANE_TERMINAL_COLLECT_LIBRARY
define=--config-settings=cmake.define.$setting
standin_text="HOST=standin-terminal;IP=192.0.2.10;MAC=00-00-5E-00-53-01;DISK=STANDIN-0001"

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

# set_byte <file> <offset> <octal byte>: changes one byte of <file> in place.
set_byte() {
    printf "\\$3" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# wheel <folder> [config setting...]: builds the wheel into <folder> with
# those settings; prints the path of the wheel the build added there, and
# fails when it added none (it replaced one of the same name).
wheel() {
    local folder=$1 before
    shift
    mkdir -p "$folder"
    before=$(ls "$folder")
    "$python" -m pip wheel --disable-pip-version-check -q --no-deps --no-build-isolation -w "$folder" \
        --config-settings=build-dir="$build" "$@" "$root" >&2
    comm -13 <(echo "$before") <(ls "$folder") | sed "s|^|$folder/|" | grep . ||
        { echo "wheel: the build added no wheel to $folder, but replaced one of the same name" >&2; return 1; }
}

# carries <wheel> <version> <library file name>...: the wheel is of that
# version, in its file name and its metadata, and its root holds
# terminal_info and exactly these libraries, each a whole ELF file rather
# than a link.
carries() {
    "$python" - "$@" <<'PY'
import os, stat, sys, zipfile
path, version, expected = sys.argv[1], sys.argv[2], set(sys.argv[3:])
assert os.path.basename(path).startswith("plovane_native-%s-" % version), (path, version)
wheel = zipfile.ZipFile(path)
metadata = wheel.read("plovane_native-%s.dist-info/METADATA" % version).decode()
assert "\nVersion: %s\n" % version in metadata, metadata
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
# <python>, loads the library beside it and answers <text>, though
# LD_LIBRARY_PATH names a folder that holds another library of that name.
answers() {
    cp "$work/shadow/libshadow.so" "$work/shadow/$2"
    # Away from the source tree, whose terminal_info/ would be found first.
    (cd "$work" && env -u TERMINAL_COLLECT_WRITES LD_LIBRARY_PATH="$work/shadow" "$1" - "$2" "$3") <<'PY'
import os, sys
import terminal_info
library, expected = sys.argv[1], sys.argv[2].encode()
beside = os.path.dirname(terminal_info.__file__)
text = terminal_info.get_system_info()
assert text == expected, text
# A mapping's path is its sixth field, and may hold spaces.
mapped = {l.split(None, 5)[-1].rstrip("\n") for l in open("/proc/self/maps")
          if l.rstrip("\n").endswith("/" + library)}
assert mapped == {os.path.join(beside, library)}, mapped
print("terminal_info from %s, with %s: %s" % (beside, library, text.decode()))
PY
    rm "$work/shadow/$2"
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
odd_text="HOST=check-odd;IP=198.51.100.10;DISK=CHECK-0004"
upgrade_text="HOST=check-upgrade-2;IP=198.51.100.11;DISK=CHECK-0005"
space_library="$work/with space/lib collect space.so"
# ${HOME} is part of the names, as written, not expanded.
odd_folder="$work"/'odd;"${HOME}\ folder'
odd_name='lib collect;"${HOME}.so'
upgrade_library="$work/upgrade/libupg.so"
mkdir -p "$work/vendor" "$work/linked" "$work/soname" "$work/with space" "$odd_folder" "$work/upgrade" \
    "$work/new-upgrade" "$work/shadow"
collector "$work/vendor/linked.cpp" "$linked_text"
"$cxx" -shared -fPIC -O2 -o "$work/vendor/CheckCollect-6.7.so" "$work/vendor/linked.cpp"
set_byte "$work/vendor/CheckCollect-6.7.so" 7 003  # ELF OS ABI GNU, which Linux loads too
ln -s ../vendor/CheckCollect-6.7.so "$work/linked/CheckCollect.so"
collector "$work/soname/soname.cpp" "$soname_text"
"$cxx" -shared -fPIC -O2 -Wl,-soname,libcheckcollect.so.1 -o "$work/soname/libcheckcollect.so.1.0" \
    "$work/soname/soname.cpp"
ln -s libcheckcollect.so.1.0 "$work/soname/libcheckcollect.so.1"
ln -s libcheckcollect.so.1 "$work/soname/libcheckcollect.so"
collector "$work/with space/space.cpp" "$space_text"
"$cxx" -shared -fPIC -O2 -o "$space_library" "$work/with space/space.cpp"
collector "$work/odd.cpp" "$odd_text"
"$cxx" -shared -fPIC -O2 -o "$odd_folder/$odd_name" "$work/odd.cpp"
collector "$work/upgrade/upgrade-1.cpp" "HOST=check-upgrade-1"
"$cxx" -shared -fPIC -O2 -Wl,-soname,libupg.so.1 -o "$upgrade_library" "$work/upgrade/upgrade-1.cpp"
# The vendor's next version, made a day before the first reached this machine.
collector "$work/new-upgrade/upgrade-2.cpp" "$upgrade_text"
"$cxx" -shared -fPIC -O2 -Wl,-soname,libupg.so.2 -o "$work/new-upgrade/libupg.so" \
    "$work/new-upgrade/upgrade-2.cpp"
touch -d "@$(($(stat -c %Y "$upgrade_library") - 86400))" "$work/new-upgrade/libupg.so"
# Another library under each name a wheel carries, in the folder that
# LD_LIBRARY_PATH names when terminal_info answers.
collector "$work/shadow/shadow.cpp" "HOST=shadow-from-LD_LIBRARY_PATH"
"$cxx" -shared -fPIC -O2 -o "$work/shadow/libshadow.so" "$work/shadow/shadow.cpp"

# The set-up builds .venv over the stand-in, whatever the environment names.
PLOVANE_TERMINAL_COLLECT_LIBRARY="$work/soname/libcheckcollect.so" bash "$root/scripts/setup.sh"
answers "$python" libterminal_collect.so "$standin_text"
export PATH="$root/.venv/bin:$PATH"  # CMake and Ninja, for the builds run here directly

linked=$(wheel "$work/wheel-linked" "$define=$work/linked/CheckCollect.so")
soname=$(wheel "$work/wheel-soname" "$define=$work/soname/libcheckcollect.so")
space=$(wheel "$work/wheel-space" "$define=$space_library")
odd=$(wheel "$work/wheel-odd" "$define=$odd_folder/$odd_name")

# The build's own re-run of CMake (here because its cache is newer than its
# build files, as after CMakeLists.txt changes) is given no setting.
touch "$build/CMakeCache.txt"
says "re-run" "$(cmake --build "$build" --target terminal_info 2>&1)" \
    "drops the collection library $odd_folder/$odd_name" "terminal_info links the stand-in collection library"

wheel "$work/wheel-upgrade-1" "$define=$upgrade_library" >/dev/null
cp -p "$work/new-upgrade/libupg.so" "$upgrade_library"
if ! [ "$upgrade_library" -ot "$(ls "$build"/terminal_info.*.so)" ]; then
    echo "upgrade: the new library is not older than the module, as a vendor's file copied with cp -p is" >&2
    exit 1
fi
upgrade=$(wheel "$work/wheel-upgrade-2" "$define=$upgrade_library")

# Only the wheels' copies can be found now.
rm -rf "$work/vendor" "$work/linked" "$work/soname" "$work/with space" "$odd_folder" "$work/upgrade" \
    "$work/new-upgrade"
plain=$(wheel "$work/wheel-soname")  # beside the soname wheel, under another name
# A mistyped setting, and an empty value (an unset shell variable), name no
# library: the stand-in, labelled.
mistaken=$(wheel "$work/wheel-mistaken" --config-settings=cmake.define.PLOVANE_TERMINAL_COLLECT_LIBARY=/opt/libx.so \
    "$define=")

carries "$linked" 0.1.0 CheckCollect.so
carries "$soname" 0.1.0 libcheckcollect.so.1
carries "$space" 0.1.0 "lib collect space.so"
carries "$odd" 0.1.0 "$odd_name"
carries "$upgrade" 0.1.0 libupg.so.2
carries "$plain" 0.1.0+standin libterminal_collect.so
carries "$mistaken" 0.1.0+standin libterminal_collect.so

# installed <name> <library file name> <text> <wheel>...: the wheels
# installed in turn in a fresh virtual environment; terminal_info answers
# there with the library text of the last.
installed() {
    local name=$1 library=$2 text=$3 base wheel
    shift 3
    base=$("$python" -c 'import sys; print(sys.base_prefix)')
    "$base/bin/python3" -m venv "$work/$name"
    for wheel in "$@"; do
        # terminal_info needs none of the wheel's dependencies.
        "$work/$name/bin/python" -m pip install --disable-pip-version-check -q --no-deps "$wheel"
    done
    answers "$work/$name/bin/python" "$library" "$text"
}
installed env-linked CheckCollect.so "$linked_text" "$linked"
installed env-soname libcheckcollect.so.1 "$soname_text" "$plain" "$soname"  # replacing the stand-in
installed env-space "lib collect space.so" "$space_text" "$space"
installed env-odd "$odd_name" "$odd_text" "$odd"
installed env-upgrade libupg.so.2 "$upgrade_text" "$upgrade"
"$python" -m pip install --disable-pip-version-check -q --no-deps --target "$work/plain-site" "$plain"
PYTHONPATH="$work/plain-site" answers "$python" libterminal_collect.so "$standin_text"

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
# The same library with one ELF header byte changed: its machine (e_machine,
# at offset 18, little endian here) set to AArch64 (183), its byte order
# (offset 5) set to big endian (2), its OS ABI (offset 7) set to FreeBSD (9).
cp "$libraries/libcheck.so" "$libraries/libcheckarm.so"
set_byte "$libraries/libcheckarm.so" 18 267
cp "$libraries/libcheck.so" "$libraries/libcheckbig.so"
set_byte "$libraries/libcheckbig.so" 5 002
cp "$libraries/libcheck.so" "$libraries/libcheckbsd.so"
set_byte "$libraries/libcheckbsd.so" 7 011
# SONAMEs holding a slash; the second library named through a link.
"$cxx" -shared -fPIC -Wl,-soname,"$libraries/libabs.so" -o "$libraries/libabs.so" "$libraries/check.cpp"
"$cxx" -shared -fPIC -Wl,-soname,sub/libsub.so.1 -o "$libraries/libsub.so.1.0" "$libraries/check.cpp"
ln -s libsub.so.1.0 "$libraries/libsub.so"
cp "$libraries/libcheck.so" "$libraries/lib\\check.so"
echo 'int main() { return 0; }' >"$libraries/main.cpp"
"$cxx" -fPIE -pie -rdynamic -o "$libraries/collect-program" "$libraries/check.cpp" "$libraries/main.cpp"
ln -s libgone.so "$libraries/libbroken.so"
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
# A library whose own run path names a folder of the machine that built it.
"$cxx" -shared -fPIC -Wl,-rpath,/opt/vendor-build/lib -o "$libraries/librunpath.so" "$libraries/check.cpp"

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
    if output=$(configure -D$setting="$library"); then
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
refused "$libraries/libcheckbig.so" "$libraries/libcheckbig.so is built for ELF64, big endian" \
    "but terminal_info is built for ELF64, little endian"
refused "$libraries/libcheckbsd.so" "$libraries/libcheckbsd.so is built for the operating system UNIX - FreeBSD" \
    "which Linux does not load"
refused "$libraries/libabs.so" "$libraries/libabs.so has the SONAME $libraries/libabs.so, which holds a slash"
refused "$libraries/libsub.so" "$libraries/libsub.so ($libraries/libsub.so.1.0) has the SONAME sub/libsub.so.1," \
    "which holds a slash"
refused "$libraries/lib\\check.so" "$libraries/lib\\check.so" "holds a backslash"
refused "$libraries/collect-program" "$libraries/collect-program is a program (a position-independent executable)"
refused OFF "not an absolute path: OFF"
# ~ as pip hands it over, unexpanded.
refused "~/libcollect.so" "not an absolute path: ~/libcollect.so" "~ is not expanded inside --config-settings"
refused "$libraries/libbroken.so" "a broken link: $libraries/libbroken.so -> libgone.so"
refused "$libraries" "a folder, not a library file: $libraries"
refused "$libraries/libcheck.so/" "ends with /, so it names a folder, not a library file: $libraries/libcheck.so/"
refused "$libraries/libnone.so" "no such library file: $libraries/libnone.so"
says "needs a library" "$(configure -D$setting="$libraries/libncdep.so")" \
    "$libraries/libncdep.so needs libnchelper.so, which the system's loader does not find"
says "run path" "$(configure -D$setting="$libraries/librunpath.so")" \
    "$libraries/librunpath.so has the run path (RUNPATH) /opt/vendor-build/lib"
says "environment" "$(PLOVANE_TERMINAL_COLLECT_LIBRARY="$libraries/libcheck.so" configure)" \
    "terminal_info links the collection library $libraries/libcheck.so (from the environment variable"
if output=$(PLOVANE_TERMINAL_COLLECT_LIBRARY=libcheck.so configure); then
    echo "configured with the relative path libcheck.so from the environment" >&2
    exit 1
fi
says "refused from the environment" "$output" \
    "The environment variable PLOVANE_TERMINAL_COLLECT_LIBRARY: not an absolute path: libcheck.so"
