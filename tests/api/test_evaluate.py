"""hx.evaluate against a brute-force computation over the full score matrix."""

import numpy as np
import pytest
import scipy.sparse as sp

import halvendrix as hx
from halvendrix._evaluate import per_user_metrics


def brute_metrics(scores, test, train, k):
    """Per-user metrics straight from their definitions, in float64 except the AUC, which
    follows the float32 accumulation of the native AUC routine."""
    n_items = scores.shape[1]
    out = {"user": [], "auc": [], "precision": [], "recall": [], "ndcg": []}
    for u in range(test.shape[0]):
        t = list(test.indices[test.indptr[u]:test.indptr[u + 1]])
        if not t:
            continue
        seen = set(train.indices[train.indptr[u]:train.indptr[u + 1]]) if train is not None else set()
        s = scores[u]
        ranks = sorted(sum(1 for f in range(n_items) if f != i and f not in seen and s[f] >= s[i]) for i in t)
        n_neg = n_items - len(seen) - len(t)
        if n_neg <= 0:
            auc = np.float32(0.5)
        else:
            acc = np.float32(0)
            for j, r in enumerate(ranks):
                x = np.float32(r) - np.float32(j)
                acc = (np.float32(1) - max(np.float32(0), x) / np.float32(n_neg)) + acc
            auc = acc / np.float32(len(t))
        order = sorted((f for f in range(n_items) if f not in seen and not np.isnan(s[f])), key=lambda f: (-s[f], f))
        hits = [f in t for f in order[:k]]
        dcg = sum(1 / np.log2(p + 2) for p, h in enumerate(hits) if h)
        ideal = sum(1 / np.log2(p + 2) for p in range(min(k, len(t))))
        out["user"].append(u)
        out["auc"].append(float(auc))
        out["precision"].append(sum(hits) / k)
        out["recall"].append(sum(hits) / len(t))
        out["ndcg"].append(dcg / ideal)
    return out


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
