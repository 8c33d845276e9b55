"""hx.evaluate against a brute-force computation over the full score matrix."""

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from layer_problems import brute_metrics
from halvendrix._evaluate import per_user_metrics


def tied_problem(seed):
    """Users and items drawn from a few shared feature rows, so scores tie often; some
    users have no test items and one user has no negatives left."""
    rng = np.random.default_rng(seed)
    n_users, n_items = 20, 15
    dense = rng.random((n_users, n_items)) < 0.35
    dense[:, 0] = True
    dense[3] = True                      # no negatives left for user 3
    X = sp.csr_matrix(dense.astype(np.float32))
    data = hx.Interactions.from_matrix(
        X,
        user_features=sp.csr_matrix((np.ones(n_users), (np.arange(n_users), rng.integers(0, 5, n_users)))),
        item_features=sp.csr_matrix((np.ones(n_items), (np.arange(n_items), rng.integers(0, 4, n_items)))))
    train, test = data.split(test_fraction=0.3, random_state=seed)
    test.matrix.data[test.matrix.indptr[5]:test.matrix.indptr[8]] = 0   # users without test items
    test.matrix.eliminate_zeros()
    model = hx.Quorvane(no_components=3, identity_features=False, random_state=seed).fit(train, epochs=2)
    return model, train, test


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("k", [1, 4, 20])
@pytest.mark.parametrize("with_train", [True, False])
def test_metrics_match_brute_force(seed, k, with_train):
    model, train, test = tied_problem(seed)
    n_users, n_items = test.shape
    scores = np.stack([model.predict(u, np.arange(n_items)) for u in range(n_users)])
    assert len(np.unique(scores)) < scores.size // 4          # the ties are really there
    tr = train.matrix if with_train else None
    expected = brute_metrics(scores, test.matrix, tr, k)
    got = hx.evaluate(model, test, train if with_train else None, k=k, per_user=True)
    per = got["per_user"]
    np.testing.assert_array_equal(per["user"], expected["user"])
    assert 5 not in per["user"] and 6 not in per["user"]
    np.testing.assert_array_equal(per["auc"], expected["auc"])
    for name in ("precision", "recall", "ndcg"):
        np.testing.assert_allclose(per[f"{name}@{k}"], expected[name], rtol=1e-12)
        assert got[f"{name}@{k}"] == pytest.approx(np.mean(expected[name]), rel=1e-12)
    assert got["auc"] == pytest.approx(np.mean(expected["auc"]), rel=1e-12)
    assert got == {**hx.evaluate(model, test, train if with_train else None, k=k, num_threads=2,
                                 per_user=False), "per_user": per}


def test_per_user_metrics_on_a_block_of_rows():
    """Spark scores blocks: rows of test outside the block are simply empty."""
    model, train, test = tied_problem(4)
    full = per_user_metrics(model, test.matrix, train.matrix, 5, 1)
    block = test.matrix.copy()
    block.data[block.indptr[10]:] = 0
    block.eliminate_zeros()
    part = per_user_metrics(model, block, train.matrix, 5, 1)
    keep = full["user"] < 10
    for key in full:
        np.testing.assert_array_equal(part[key], full[key][keep])


def test_no_test_items_gives_nan_means():
    model, train, test = tied_problem(0)
    empty = sp.csr_matrix(test.shape, dtype=np.float32)
    out = hx.evaluate(model, empty, train, k=3)
    assert all(np.isnan(v) for v in out.values())


def test_default_excludes_the_models_seen_items_and_per_user_carries_labels(labelled):
    train, test = labelled.split(test_fraction=0.3, random_state=0)
    fit_part, validation = train.split(test_fraction=0.2, random_state=1)
    model = hx.Quorvane(no_components=4, random_state=0).fit(fit_part, epochs=2)
    model._add_seen(validation.matrix)          # as the demo and the command line do
    default = hx.evaluate(model, test, k=5, per_user=True)
    assert default == hx.evaluate(model, test, train, k=5, per_user=True) | {"per_user": default["per_user"]}
    ranked_all = hx.evaluate(model, test, None, k=5)
    assert ranked_all["precision@5"] < default["precision@5"]    # seen items crowd the top when not excluded
    users = default["per_user"]["user"]
    assert users.dtype == object and set(users.tolist()) <= set(test.user_labels.tolist())
    assert users.tolist() == test.user_labels[np.diff(test.matrix.indptr) > 0].tolist()
    with pytest.raises(ValueError, match="test shares .* pairs with the interactions the model was fitted on"):
        hx.evaluate(model, train)
    with pytest.raises(ValueError, match="train must be 'model', None"):
        hx.evaluate(model, test, "seen")
