# SPDX-License-Identifier: MIT
"""The package as a user and a type checker meet it: its version, its public
names, and the stub of the compiled core against the core itself."""

import ast
import inspect
import os
import pathlib
import re
import types

import pytest

import vesk_audio
from vesk_audio import _native

PACKAGE = pathlib.Path(vesk_audio.__file__).parent
STUB = PACKAGE / "_native.pyi"


def test_version_is_the_projects():
    assert vesk_audio.__version__ == os.environ["VESK_AUDIO_VERSION"]
    assert re.fullmatch(r"\d+\.\d+\.\d+", vesk_audio.__version__)


def test_public_names_are_all_and_all_exist():
    missing = [n for n in vesk_audio.__all__ if not hasattr(vesk_audio, n)]
    assert not missing
    assert len(set(vesk_audio.__all__)) == len(vesk_audio.__all__)
    # Besides __all__, only the package's own submodules may be public.
    stray = [
        n
        for n, v in vars(vesk_audio).items()
        if not n.startswith("_")
        and n not in vesk_audio.__all__
        and not (isinstance(v, types.ModuleType) and v.__name__.startswith("vesk_audio."))
    ]
    assert not stray, f"public but not in __all__: {stray}"
    for helper in ("np", "os", "threading", "Optional", "Union", "annotations"):
        assert not hasattr(vesk_audio, helper)


def test_star_import_gives_all():
    scope = {}
    exec("from vesk_audio import *", scope)
    assert set(scope) - {"__builtins__"} == set(vesk_audio.__all__)


def test_typed_marker_ships():
    assert (PACKAGE / "py.typed").is_file()


def stub_tree():
    return ast.parse(STUB.read_text(), str(STUB))


def stub_names(body):
    """Public names a stub body declares: functions, classes, annotated names."""
    names = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
    return {n: v for n, v in names.items() if not n.startswith("_") or n == "__init__"}


def native_names(obj):
    return {n for n in vars(obj) if not n.startswith("_")}


# What a build without the tool leaves out of the module.
STORE_ONLY = {"decode", "resample", "list_references", "load_signatures", "Store"}


def test_stub_declares_exactly_what_the_module_has():
    declared = set(stub_names(stub_tree().body))
    if not _native.HAS_STORE:
        declared -= STORE_ONLY
    assert declared == native_names(_native)


def test_stub_classes_declare_exactly_their_methods():
    for name, node in stub_names(stub_tree().body).items():
        if isinstance(node, ast.ClassDef) and name != "Error" and hasattr(_native, name):
            declared = set(stub_names(node.body)) - {"__init__"}
            assert declared == native_names(getattr(_native, name)), name


def pybind_parameters(fn):
    """Parameter names from the signature pybind11 writes in the docstring."""
    first = fn.__doc__.splitlines()[0]
    inside = first[first.index("(") + 1 : first.rindex(")")]
    return [p.split(":")[0].strip() for p in inside.split(",") if p.strip()]


def stub_functions():
    tree = stub_tree()
    for node in tree.body:
        if not hasattr(_native, node.name if isinstance(node, (ast.FunctionDef, ast.ClassDef)) else ""):
            continue
        if isinstance(node, ast.FunctionDef):
            yield pytest.param(getattr(_native, node.name), node, id=node.name)
        elif isinstance(node, ast.ClassDef) and node.name != "Error":
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.decorator_list:
                    cls = getattr(_native, node.name)
                    yield pytest.param(getattr(cls, member.name), member, id=f"{node.name}.{member.name}")


@pytest.mark.parametrize("fn, node", list(stub_functions()))
def test_stub_parameters_are_the_bindings(fn, node):
    declared = [a.arg for a in node.args.args]
    assert declared == pybind_parameters(fn)
    assert node.returns is not None, "no return type"


def test_python_api_is_annotated():
    # The package's own public callables carry hints for what they take and give.
    for name in vesk_audio.__all__:
        obj = getattr(vesk_audio, name)
        if inspect.isfunction(obj):
            assert "return" in obj.__annotations__, name
