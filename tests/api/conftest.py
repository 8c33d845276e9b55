"""Small generated data sets with structure for the Python-layer tests."""

import numpy as np
import pytest

import halvendrix as hx
from layer_problems import structured_matrix


@pytest.fixture(scope="session")
def structured():
    data = hx.Interactions.from_matrix(structured_matrix())
    train, test = data.split(test_fraction=0.25, random_state=0)
    return train, test


@pytest.fixture(scope="session")
def labelled():
    """The structured set with string user labels and integer item labels."""
    coo = structured_matrix(seed=1, n_users=40, n_items=30).tocoo()
    users = np.array([f"user-{r:03d}" for r in coo.row], dtype=object)
    items = 1000 + coo.col
    return hx.Interactions.from_records(users, items)
