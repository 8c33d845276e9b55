"""Ranking metrics: AUC from full-catalogue ranks, precision, recall and NDCG at k from
the top-k lists. Scores are computed block by block; a users x items score matrix never
exists beyond one block of ``BLOCK_FLOATS`` values."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from ._data import as_matrix, check_num_threads, check_positive_int, empty_csr
from .models.quorvane.Tesslemark import _kern_evaluate, _kern_types

__all__ = ["evaluate", "per_user_metrics"]

# Largest block of scores held at once by the NumPy paths (16 MiB of float32).
BLOCK_FLOATS = 1 << 22


def block_rows(n_items: int) -> int:
    return max(1, BLOCK_FLOATS // max(1, n_items))


# ----------------------------------------------------------------------------- exact NumPy scoring
#
# These loops reproduce the native scoring arithmetic with one float32 NumPy operation
# per rounding point (each ufunc rounds its result; NumPy never fuses a multiply and an
# add), so their scores equal the kernels' bit for bit.


def dense_dot_scores(user_vectors: np.ndarray, item_vectors: np.ndarray) -> np.ndarray:
    """(len(user_vectors), len(item_vectors)) float32 scores, each the sequential dot
    product acc = x[m] * y[m] + acc from acc = 0, m ascending."""
    acc = np.zeros((user_vectors.shape[0], item_vectors.shape[0]), np.float32)
    for m in range(user_vectors.shape[1]):
        acc += user_vectors[:, m, None] * item_vectors[None, :, m]
    return acc


def select_topk(scores: np.ndarray, k: int, exclude: sp.csr_matrix | None, rows: np.ndarray,
                first_item: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Top-k of each row of a score block: descending score, ties by lower item, NaN and
    excluded items never chosen; missing slots are item -1 with score -inf."""
    s = scores.astype(np.float32, copy=True)
    if exclude is not None and exclude.nnz:
        sub = exclude[rows]
        r = np.repeat(np.arange(len(rows)), np.diff(sub.indptr))
        s[r, sub.indices - first_item] = np.nan
    kk = min(k, s.shape[1])
    order = np.argsort(-s, axis=1, kind="stable")[:, :kk]
    top = np.take_along_axis(s, order, axis=1)
    items = np.full((len(rows), k), -1, np.int32)
    out = np.full((len(rows), k), -np.inf, np.float32)
    valid = ~np.isnan(top)
    items[:, :kk] = np.where(valid, order + first_item, -1)
    out[:, :kk] = np.where(valid, top, -np.inf)
    return items, out


# ----------------------------------------------------------------------------- metrics


def _auc(test: sp.csr_matrix, train: sp.csr_matrix, ranks: np.ndarray, num_threads: int) -> np.ndarray:
    rank_matrix = _kern_types.CSRMatrix(test)
    n_train = np.diff(train.indptr).astype(np.int32)[: test.shape[0]]
    auc = np.zeros(test.shape[0], np.float32)
    _kern_evaluate.calculate_auc_from_rank(rank_matrix, np.ascontiguousarray(n_train), ranks, auc, num_threads)
    return auc


def per_user_metrics(model: Any, test_csr: sp.csr_matrix, train_csr: sp.csr_matrix | None, k: int,
                     num_threads: int) -> dict:
    """Per-user AUC, precision, recall and NDCG at ``k`` for the rows of ``test_csr`` that
    hold test items.

    ``test_csr`` and ``train_csr`` are canonical float32 CSR matrices of the model's shape
    (rows after the last interesting one may be omitted). Returns a dict of arrays under
    ``"user"`` (int32 rows), ``"auc"``, ``f"precision@{k}"``, ``f"recall@{k}"``,
    ``f"ndcg@{k}"``.

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> from halvendrix._evaluate import per_user_metrics
    >>> data = hx.Interactions.from_matrix(sp.random(30, 20, density=0.3, random_state=1))
    >>> train, test = data.split(random_state=1)
    >>> model = hx.Quorvane(no_components=4, random_state=1).fit(train, epochs=2)
    >>> m = per_user_metrics(model, test.matrix, train.matrix, 5, 1)
    >>> sorted(m)
    ['auc', 'ndcg@5', 'precision@5', 'recall@5', 'user']
    """
    n_users, n_items = model.n_users_, model.n_items_
    if test_csr.shape[1] != n_items or test_csr.shape[0] > n_users:
        raise ValueError(f"test must have shape ({n_users}, {n_items}) like the training data, got {test_csr.shape}")
    if train_csr is None:
        train_csr = empty_csr(test_csr.shape[0], n_items)
    elif train_csr.shape[1] != n_items or train_csr.shape[0] < test_csr.shape[0]:
        raise ValueError(f"train must have shape ({n_users}, {n_items}) like the training data, "
                         f"got {train_csr.shape}")
    counts = np.diff(test_csr.indptr)
    users = np.flatnonzero(counts > 0).astype(np.int32)
    keys = (f"precision@{k}", f"recall@{k}", f"ndcg@{k}")
    if users.size == 0:
        empty = np.zeros(0, np.float64)
        return {"user": users, "auc": empty, **{key: empty.copy() for key in keys}}

    ranks = model._ranks(test_csr, train_csr, num_threads)
    auc = _auc(test_csr, train_csr, ranks, num_threads)[users].astype(np.float64)

    exclude = train_csr if train_csr.shape[0] == n_users else sp.vstack(
        [train_csr, empty_csr(n_users - train_csr.shape[0], n_items)], format="csr")
    top, _ = model._recommend_rows(users, k, exclude if exclude.nnz else None, num_threads)
    # hit[i, j]: the j-th recommendation of user i is one of its test items
    hit = np.zeros(top.shape, bool)
    for j in range(k):
        col = top[:, j]
        ok = col >= 0
        starts, stops = test_csr.indptr[users[ok]], test_csr.indptr[users[ok] + 1]
        hit[ok, j] = _row_member(test_csr.indices, starts, stops, col[ok])
    n_test = counts[users].astype(np.float64)
    n_hits = hit.sum(axis=1).astype(np.float64)
    discounts = 1.0 / np.log2(np.arange(k) + 2.0)
    dcg = (hit * discounts).sum(axis=1)
    ideal = np.cumsum(discounts)[np.minimum(n_test, k).astype(np.int64) - 1]
    return {
        "user": users,
        "auc": auc,
        keys[0]: n_hits / k,
        keys[1]: n_hits / n_test,
        keys[2]: dcg / ideal,
    }


def _row_member(indices: np.ndarray, starts: np.ndarray, stops: np.ndarray, values: np.ndarray) -> np.ndarray:
    """Whether values[i] occurs in the sorted segment indices[starts[i]:stops[i]]."""
    lo, hi = starts.astype(np.int64), stops.astype(np.int64)
    # vectorised binary search over all segments at once
    while True:
        active = lo < hi
        if not np.any(active):
            break
        mid = (lo + hi) // 2
        less = np.zeros_like(active)
        less[active] = indices[mid[active]] < values[active]
        lo = np.where(active & less, mid + 1, lo)
        hi = np.where(active & ~less, mid, hi)
    found = lo < stops
    found[found] = indices[lo[found]] == values[found]
    return found


def _model_matrix(data: Any, model: Any, name: str) -> sp.csr_matrix:
    matrix, interactions = as_matrix(data, name)
    if interactions is not None and model.item_labels_ is not None:
        same_items = interactions.item_labels is not None and np.array_equal(interactions.item_labels,
                                                                               model.item_labels_)
        same_users = interactions.user_labels is not None and np.array_equal(interactions.user_labels,
                                                                             model.user_labels_)
        if not (same_users and same_items):
            raise ValueError(f"{name} must use the labels the model was fitted on (build it with the same "
                             f"Interactions.from_records call and split it)")
    if matrix.shape != (model.n_users_, model.n_items_):
        raise ValueError(f"{name} must have shape ({model.n_users_}, {model.n_items_}) like the training data, "
                         f"got {matrix.shape}")
    return matrix


def evaluate(model: Any, test: Any, train: Any = None, k: int = 10, num_threads: int | None = None,
             per_user: bool = False) -> dict:
    """Ranking quality of a fitted model on held-out interactions.

    AUC ranks every test item against the whole catalogue (ties count against it); precision,
    recall and NDCG (binary relevance, ideal DCG over min(k, number of test items)) use the
    top-k list. Items in ``train`` are left out of both. Users without test items are left out
    of every mean.

    Parameters
    ----------
    model : Quorvane, TwoTower or Popularity
        A fitted model.
    test : Interactions or scipy.sparse matrix
        Held-out interactions, shape (n_users, n_items) of the training data.
    train : Interactions or scipy.sparse matrix, optional
        Training interactions to exclude from ranking.
    k : int
        Cut-off of the top-k metrics.
    num_threads : int, optional
        Threads that score the catalogue; all cores when None. The metrics are the same
        for any value.
    per_user : bool
        Also return the per-user arrays under ``"per_user"``.

    Returns
    -------
    dict
        ``{"auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}"}`` as floats (NaN when no user
        has test items).

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> data = hx.Interactions.from_matrix(sp.random(40, 30, density=0.2, random_state=3))
    >>> train, test = data.split(random_state=3)
    >>> model = hx.Quorvane(no_components=8, random_state=3).fit(train, epochs=3)
    >>> sorted(hx.evaluate(model, test, train, k=5))
    ['auc', 'ndcg@5', 'precision@5', 'recall@5']
    """
    k = check_positive_int(k, "k")
    nt = check_num_threads(num_threads)
    if not hasattr(model, "_recommend_rows") or not hasattr(model, "_ranks"):
        raise TypeError(f"model must be a Quorvane, TwoTower or Popularity model, got {type(model).__name__}")
    model._check_fitted()
    test_m = _model_matrix(test, model, "test")
    train_m = None if train is None else _model_matrix(train, model, "train")
    per = per_user_metrics(model, test_m, train_m, k, nt)
    out = {}
    for key in ("auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}"):
        values = per[key]
        out[key] = float(np.mean(values, dtype=np.float64)) if values.size else float("nan")
    if per_user:
        out["per_user"] = per
    return out
