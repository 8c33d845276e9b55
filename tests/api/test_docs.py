"""The examples in the public docstrings run and print what they show."""

import doctest
import importlib
import importlib.util

import pytest

MODULES = ["halvendrix", "halvendrix._data", "halvendrix._evaluate", "halvendrix._persist", "halvendrix._base",
           "halvendrix._hybrid", "halvendrix._quorvane", "halvendrix._als", "halvendrix._two_tower",
           "halvendrix._popularity", "halvendrix.datasets", "halvendrix.cli"]


# Optional packages an example may import: it runs where the package is installed.
OPTIONAL = ("pandas", "pyarrow")


def installed(package: str) -> bool:
    try:
        return importlib.util.find_spec(package) is not None
    except ImportError:
        return False


@pytest.mark.parametrize("name", MODULES + ["halvendrix._index"])
def test_docstring_examples_run(name):
    if name == "halvendrix._index" and not importlib.import_module(name).available_backends():
        pytest.skip("the index examples need faiss or hnswlib")
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    for test in doctest.DocTestFinder().find(importlib.import_module(name)):
        source = "".join(example.source for example in test.examples)
        if any(f"import {package}" in source and not installed(package) for package in OPTIONAL):
            continue
        runner.run(test)
    assert runner.failures == 0
