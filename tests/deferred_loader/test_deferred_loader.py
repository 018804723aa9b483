"""DeferredLoader: objects named by dotted paths, imported on first use and
kept for the process; attributes and calls forwarded to them."""
import builtins
import copy
import importlib
import importlib.util
import inspect
import itertools
import json
import os
import subprocess
import sys
import textwrap
import traceback

import pytest

from plovane.mod.tarnel.utils import deferred_loader
from plovane.mod.tarnel.utils.deferred_loader import DeferredLoader

pytestmark = pytest.mark.timeout(60)

_names = itertools.count()


@pytest.fixture(autouse=True)
def resolved(monkeypatch):
    """The shared mapping of resolved paths, empty for each test."""
    mapping = {}
    monkeypatch.setattr(DeferredLoader, "IMPORTED_MODULE", mapping)
    return mapping


@pytest.fixture
def imports(monkeypatch):
    """The names `__import__` is asked for while a test runs."""
    asked = []
    real = builtins.__import__

    def recording(name, *args, **kwargs):
        asked.append(name)
        return real(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", recording)
    return asked


@pytest.fixture
def package(tmp_path, monkeypatch):
    """A package of its own name on sys.path: `loaded` is imported by the
    package and `unloaded` is not. Beside it, the module `<name>_failing`
    raises AttributeError while it loads, after counting its runs in
    `runs.txt`."""
    name = "deferred_pkg_%d" % next(_names)
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text("from . import loaded\nmodule_path = 'the package own'\n")
    (root / "loaded.py").write_text(textwrap.dedent("""
        def scaled(x, scale=2):
            return x * scale

        module = "target's module"
        CONSTANT = 7
    """))
    (root / "unloaded.py").write_text("VALUE = 1\n")
    (tmp_path / (name + "_failing.py")).write_text(textwrap.dedent("""
        import os
        with open(os.path.join(os.path.dirname(__file__), "runs.txt"), "a") as f:
            f.write("ran\\n")
        import json
        json.no_such_attribute
    """))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    for module in [m for m in sys.modules if m.startswith(name)]:
        del sys.modules[module]


def test_module_holds_the_class_only():
    assert [n for n in vars(deferred_loader) if not n.startswith("__")] == ["DeferredLoader"]
    assert DeferredLoader.__bases__ == (object,) and DeferredLoader.__doc__ is None
    assert DeferredLoader.__module__ == "plovane.mod.tarnel.utils.deferred_loader"
    assert [k for k in vars(DeferredLoader) if not k.startswith("__") or k in (
        "__init__", "__getattr__", "__call__")] == ["IMPORTED_MODULE", "__init__", "module", "__getattr__",
                                                    "__call__"]
    assert isinstance(vars(DeferredLoader)["module"], property) and DeferredLoader.module.fset is None


@pytest.mark.parametrize("member, signature", [
    ("__init__", "(self, module_path)"), ("__getattr__", "(self, func_name)"), ("__call__", "(self, *args, **kwargs)"),
])
def test_methods_introspect_like_python(member, signature):
    method = vars(DeferredLoader)[member]
    assert str(inspect.signature(method)) == signature and method.__qualname__ == "DeferredLoader." + member


def test_creating_a_loader_imports_nothing(package, imports, resolved):
    loader = DeferredLoader(package + ".loaded.scaled")
    assert vars(loader) == {"module_path": package + ".loaded.scaled"}
    assert package not in imports and resolved == {} and package not in sys.modules


@pytest.mark.parametrize("path, target", [
    ("json", lambda: json),
    ("os.path", lambda: os.path),
    ("os.path.join", lambda: os.path.join),
    ("json.decoder.JSONDecoder", lambda: json.decoder.JSONDecoder),
])
def test_paths_resolve_to_their_object(resolved, imports, path, target):
    loader = DeferredLoader(path)
    assert loader.module is target()
    assert resolved == {path: target()} and imports.count(path.split(".")[0]) == 1


def test_a_function_through_a_loaded_sub_module(package, resolved):
    loader = DeferredLoader(package + ".loaded.scaled")
    assert loader(3) == 6 and loader(3, scale=5) == 15 and loader(x=2, scale=0.5) == 1.0
    assert loader.__name__ == "scaled"
    assert resolved[package + ".loaded.scaled"] is sys.modules[package + ".loaded"].scaled


def test_loaders_of_one_path_share_one_resolution(package, imports):
    path = package + ".loaded"
    first, second = DeferredLoader(path), DeferredLoader(path)
    assert first.CONSTANT == 7
    assert imports.count(package) == 1
    assert second.CONSTANT == 7 and second.module is first.module
    assert imports.count(package) == 1  # the second one imported nothing


def test_a_resolved_object_is_never_looked_up_again(package, resolved):
    loader = DeferredLoader(package + ".loaded.CONSTANT")
    assert loader.module == 7
    sys.modules[package + ".loaded"].CONSTANT = 8
    assert loader.module == 7 and DeferredLoader(package + ".loaded.CONSTANT").module == 7


def test_an_unloaded_sub_module_is_found_once_imported(package, resolved):
    loader = DeferredLoader(package + ".unloaded.VALUE")
    with pytest.raises(AttributeError, match="unloaded"):
        loader.module
    assert resolved == {}
    importlib.import_module(package + ".unloaded")
    assert loader.module == 1


@pytest.mark.parametrize("path, error", [
    ("", ValueError),
    ("json..dumps", AttributeError),  # an empty component
    ("a..b", ModuleNotFoundError),     # no module "a" to begin with
    ("json.", AttributeError),
    ("json.no_such_name", AttributeError),
    ("no_such_module_for_loader_tests", ModuleNotFoundError),
    ("no_such_module_for_loader_tests.sub", ModuleNotFoundError),
])
def test_failures_pass_unchanged_and_cache_nothing(resolved, path, error):
    loader = DeferredLoader(path)
    for use in (lambda: loader.module, lambda: loader.dumps, lambda: loader()):
        with pytest.raises(error) as failure:
            use()
        assert type(failure.value) is error
    assert resolved == {}


def test_a_missing_module_is_tried_again_at_the_next_use(tmp_path, monkeypatch, resolved):
    name = "appears_later_%d" % next(_names)
    monkeypatch.syspath_prepend(str(tmp_path))
    loader = DeferredLoader(name + ".ANSWER")
    with pytest.raises(ModuleNotFoundError):
        loader.module
    (tmp_path / (name + ".py")).write_text("ANSWER = 42\n")
    importlib.invalidate_caches()
    try:
        assert loader.module == 42 and resolved == {name + ".ANSWER": 42}
    finally:
        sys.modules.pop(name, None)


def test_an_attribute_error_while_resolving_is_the_callers_own(package, resolved, tmp_path):
    loader = DeferredLoader(package + "_failing")
    with pytest.raises(AttributeError) as failure:
        loader.module
    assert str(failure.value) == "module 'json' has no attribute 'no_such_attribute'"
    assert "json.no_such_attribute" in "".join(traceback.format_tb(failure.value.__traceback__))
    assert (tmp_path / "runs.txt").read_text() == "ran\n"  # the body ran once, not again to fetch the error
    with pytest.raises(AttributeError, match="no_such_attribute"):
        loader.anything
    assert resolved == {}


@pytest.mark.parametrize("make", [
    lambda: DeferredLoader.__new__(DeferredLoader),
    lambda: copy.copy(DeferredLoader.__new__(DeferredLoader)),
])
def test_a_loader_without_a_path_fails_at_once(make):
    loader = make()
    limit = sys.getrecursionlimit()
    sys.setrecursionlimit(200)
    try:
        for use in (lambda: loader.module, lambda: loader.dumps, lambda: loader(), lambda: loader.module_path):
            with pytest.raises(AttributeError) as failure:
                use()
            assert str(failure.value) == "'DeferredLoader' object has no attribute 'module_path'"
    finally:
        sys.setrecursionlimit(limit)


def test_copies_of_a_loader(resolved):
    loader = DeferredLoader("json")
    clone = copy.copy(loader)
    assert clone is not loader and clone.module_path == "json" and clone.module is json
    assert copy.deepcopy(DeferredLoader("os.path")).module is os.path


def test_a_path_that_is_no_text_fails_in_the_split(resolved):
    loader = DeferredLoader(5)
    assert loader.module_path == 5
    with pytest.raises(AttributeError, match="'int' object has no attribute 'split'"):
        loader.module
    with pytest.raises(TypeError, match="unhashable"):
        DeferredLoader(["json"]).module


def test_the_loaders_own_members_are_never_forwarded(package):
    loader = DeferredLoader(package)
    assert loader.module_path == package  # the package has its own `module_path`
    assert loader.module.module_path == "the package own"
    inner = DeferredLoader(package + ".loaded")
    assert inner.module.module == "target's module" and inner.module is not inner.module.module
    assert inner.IMPORTED_MODULE is DeferredLoader.IMPORTED_MODULE
    for name in ("module_path", "module", "IMPORTED_MODULE", "__call__"):
        with pytest.raises(AttributeError):
            inner.__getattr__(name)


def test_presence_tests_resolve_the_target(package, resolved):
    loader = DeferredLoader(package + ".loaded")
    assert hasattr(loader, "scaled") and not hasattr(loader, "missing")
    assert package + ".loaded" in resolved


def test_only_named_attributes_and_calls_are_forwarded(resolved):
    loader = DeferredLoader("json.decoder.JSONArray")
    texts = DeferredLoader("string.digits")
    with pytest.raises(TypeError):
        len(texts)
    with pytest.raises(TypeError):
        iter(texts)
    with pytest.raises(TypeError):
        texts[0]
    assert texts != DeferredLoader("string.digits") and texts == texts
    assert str(texts).startswith("<plovane.mod.tarnel.utils.deferred_loader.DeferredLoader object at ")
    assert callable(loader) and callable(texts)
    with pytest.raises(TypeError, match="'str' object is not callable"):
        texts()


def test_one_mapping_for_every_loader(resolved):
    a, b = DeferredLoader("json"), DeferredLoader("string")
    a.module, b.module
    assert DeferredLoader.IMPORTED_MODULE is resolved and list(resolved) == ["json", "string"]


def test_a_second_copy_of_the_module_has_its_own_class_and_mapping():
    first = importlib.import_module(deferred_loader.__name__)
    spec = importlib.util.spec_from_file_location(first.__name__, first.__file__)
    second = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(second)
    assert second.DeferredLoader is not first.DeferredLoader
    assert second.DeferredLoader.IMPORTED_MODULE is not first.DeferredLoader.IMPORTED_MODULE
    assert second.DeferredLoader("json").module is json
    assert list(second.DeferredLoader.IMPORTED_MODULE) == ["json"] and first.DeferredLoader.IMPORTED_MODULE == {}


DAEMONS_AT_EXIT = textwrap.dedent("""
    import threading, time
    from plovane.mod.tarnel.utils.deferred_loader import DeferredLoader

    sleep, missing = DeferredLoader("time.sleep"), DeferredLoader("json.no_such_name")

    def call_forever():
        while True:
            sleep(0.0001)

    def fail_forever():
        while True:
            try:
                missing.module
            except AttributeError:
                pass

    for work in (call_forever, call_forever, fail_forever, fail_forever):
        threading.Thread(target=work, daemon=True).start()
    time.sleep(0.2)
""")


def test_daemon_threads_inside_its_calls_end_cleanly_at_exit():
    for run in range(3):
        done = subprocess.run([sys.executable, "-c", DAEMONS_AT_EXIT], capture_output=True, timeout=60)
        assert done.returncode == 0, (run, done.stderr.decode()[-2000:])


@pytest.mark.parametrize("value", [None, -1, "", b"x", [], {}, object(), 2 ** 100, "\udc80", "a.\udc80"], ids=repr)
def test_hostile_paths_and_names_get_pythons_own_errors(value):
    for call in (lambda: DeferredLoader(value).module, lambda: DeferredLoader(value)(value),
                 lambda: DeferredLoader("json").__getattr__(value), lambda: DeferredLoader.__getattr__(value, value)):
        try:
            call()
        except Exception as e:
            assert type(e) not in (RuntimeError, SystemError) and "pybind11" not in str(e)
