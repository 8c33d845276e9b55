"""Small generated data sets with structure for the Python-layer tests."""

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx


def structured_matrix(seed=0, n_users=120, n_items=80, rank=3, threshold=1.2):
    """Users like items whose hidden taste vector points their way: a low-rank set that a
    factorization model should rank far better than item popularity does."""
    rng = np.random.default_rng(seed)
    users = rng.normal(size=(n_users, rank))
    items = rng.normal(size=(n_items, rank))
    liked = (users @ items.T) > threshold
    liked[np.arange(n_users), rng.integers(0, n_items, n_users)] = True  # nobody without interactions
    return sp.csr_matrix(liked.astype(np.float32))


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
