"""Fixtures shared by the extension-module tests: small, fresh instances of the model
types. Builders that tests also need outside fixtures (parameter tables, subclasses)
live in factorization_problems.py and two_tower_problems.py; ctypes mirrors of the
native records in native_records.py."""

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix.models.quorvane.Tesslemark._kern_types as kt
from factorization_problems import model_arrays, native_model


@pytest.fixture
def matrix():
    """A 5 x 7 CSRMatrix sharing the buffers of a float32 SciPy matrix."""
    return kt.CSRMatrix(sp.random(5, 7, density=0.4, format="csr", random_state=3, dtype=np.float32))


@pytest.fixture
def model():
    """A FastQuorvane over 3 item and 4 user features with 2 components and adadelta on."""
    arrays = model_arrays(np.random.default_rng(3), 3, 4, 2)
    return native_model(arrays, 2, adadelta=1, learning_rate=0.1)

