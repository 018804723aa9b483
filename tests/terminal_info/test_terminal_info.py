"""terminal_info over the collection library that is installed beside it:
what each kind of buffer gives, one library call per call, and how the module
is found and refused."""
import ctypes
import glob
import importlib.util
import inspect
import os
import pydoc
import re
import subprocess
import sys

import pytest

import terminal_info

LIBRARY = os.path.join(os.path.dirname(terminal_info.__file__), "libterminal_collect.so")
TEXT = b"HOST=standin-terminal;IP=192.0.2.10;MAC=00-00-5E-00-53-01;DISK=STANDIN-0001"
FULL = bytes(ord("A") + i % 26 for i in range(344))


@pytest.fixture
def library(monkeypatch):
    """The collection library the module loaded (the same instance), and a
    way to choose what it writes."""
    monkeypatch.delenv("TERMINAL_COLLECT_WRITES", raising=False)
    lib = ctypes.CDLL(LIBRARY)
    lib.terminal_collect_calls.restype = ctypes.c_long
    lib.terminal_collect_last_length.restype = ctypes.c_long

    class Library:
        calls = staticmethod(lib.terminal_collect_calls)
        last_length = staticmethod(lib.terminal_collect_last_length)

        @staticmethod
        def writes(what):
            monkeypatch.setenv("TERMINAL_COLLECT_WRITES", what)

    return Library


def test_module_frame():
    assert terminal_info.__doc__ == "pybind11 bind for ctp terminal_info"
    assert [n for n in vars(terminal_info) if not n.startswith("__")] == ["get_system_info"]


def test_the_function_introspects_like_a_python_function():
    function = terminal_info.get_system_info
    assert (function.__name__, function.__qualname__, function.__module__) == (
        "get_system_info", "get_system_info", "terminal_info")
    assert function.__doc__ == "CTP_GetSystemInfo" and function.__annotations__ == {"return": bytes}
    assert str(inspect.signature(function)) == "() -> bytes"
    assert pydoc.render_doc(function, renderer=pydoc.plaintext).splitlines()[2:4] == [
        "get_system_info() -> bytes", "    CTP_GetSystemInfo"]


@pytest.mark.parametrize("what, expected", [
    (None, TEXT),                             # the library's usual text
    ("text", TEXT),
    ("zero-inside", b"HOST=standin-terminal"),  # up to the first zero byte only
    ("full", FULL),                           # no zero byte: the whole buffer and no more
    ("nothing", b""),                         # a failure told only by the result: not noticed
    ("unknown", b""),
])
def test_what_the_library_writes(library, what, expected):
    if what is not None:
        library.writes(what)
    before = library.calls()
    got = terminal_info.get_system_info()
    assert type(got) is bytes and got == expected
    assert library.calls() == before + 1
    assert library.last_length() == 344  # the buffer's capacity


def test_every_call_collects_afresh(library):
    before = library.calls()
    library.writes("text")
    first = terminal_info.get_system_info()
    library.writes("zero-inside")
    second = terminal_info.get_system_info()
    assert (first, second) == (TEXT, b"HOST=standin-terminal") and library.calls() == before + 2


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((None,), {}), ((), {"buffer": b""})])
def test_an_argument_raises_type_error_without_a_call(library, args, kwargs):
    before = library.calls()
    with pytest.raises(TypeError, match=r"get_system_info\(\) (takes 0 positional|got an unexpected keyword)"):
        terminal_info.get_system_info(*args, **kwargs)
    assert library.calls() == before


def test_the_library_is_found_beside_the_module_without_a_library_path(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    script = ("import terminal_info; print(terminal_info.get_system_info().decode()); "
              "print([l.split()[-1] for l in open('/proc/self/maps') if 'libterminal_collect' in l][0])")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=60)
    assert done.returncode == 0, done.stderr
    text, mapped = done.stdout.splitlines()
    assert text == TEXT.decode() and os.path.samefile(mapped, LIBRARY)


def test_a_second_module_object_works():
    spec = importlib.util.spec_from_file_location("terminal_info", terminal_info.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second is not terminal_info and second.get_system_info is not terminal_info.get_system_info
    assert second.get_system_info() == terminal_info.get_system_info()


def other_pythons():
    """Interpreters of other versions than this one, from pyenv."""
    root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    found = []
    for path in sorted(glob.glob(os.path.join(root, "versions", "3.*", "bin", "python"))):
        version = os.path.basename(os.path.dirname(os.path.dirname(path)))
        if re.match(r"3\.(1\d)\.", version):  # 3.8 and older lack symbols we use
            found.append(path)
    return found


def test_another_python_refuses_the_import_with_the_version_mismatch_text():
    pythons = other_pythons()
    if not pythons:
        pytest.skip("no other Python 3.10 or later under pyenv")
    script = ("import importlib.machinery as m, importlib.util as u, sys\n"
              "loader = m.ExtensionFileLoader('terminal_info', sys.argv[1])\n"
              "spec = u.spec_from_file_location('terminal_info', sys.argv[1], loader=loader)\n"
              "try:\n    u.module_from_spec(spec)\n"
              "except ImportError as e:\n    print(e)\n    print(sys.version)\n")
    done = subprocess.run([pythons[0], "-c", script, terminal_info.__file__], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    message, version = done.stdout.splitlines()[0], "\n".join(done.stdout.splitlines()[1:])
    assert message == ("Python version mismatch: module was compiled for Python 3.9, but the interpreter version "
                       "is incompatible: %s." % version)
