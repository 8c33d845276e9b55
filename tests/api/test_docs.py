"""The examples in the public docstrings run and print what they show."""

import doctest
import importlib

import pytest

MODULES = ["halvendrix", "halvendrix._data", "halvendrix._evaluate", "halvendrix._persist", "halvendrix._base",
           "halvendrix._hybrid", "halvendrix._quorvane", "halvendrix._als", "halvendrix._two_tower", "halvendrix._popularity", "halvendrix.datasets", "halvendrix.cli"]


@pytest.mark.parametrize("name", MODULES)
def test_docstring_examples_run(name):
    result = doctest.testmod(importlib.import_module(name), optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0
