"""Ranking metrics: AUC from full-catalogue ranks, precision, recall and NDCG at k from
the top-k lists. Scores are computed block by block; a users x items score matrix never
exists beyond one block of ``BLOCK_FLOATS`` values."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import scipy.sparse as sp

from ._data import Interactions, as_matrix, check_num_threads, check_positive_int, empty_csr, positives
from .models.quorvane.Tesslemark import _kern_evaluate, _kern_types

__all__ = ["evaluate", "per_user_metrics"]

# Largest block of scores held at once by the NumPy paths (16 MiB of float32).
BLOCK_FLOATS = 1 << 22


# Largest number of (user, item) scores one top-k call of an evaluation computes.
SCORES_PER_CALL = 1 << 24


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
                     num_threads: int, auc: bool = True) -> dict:
    """Per-user AUC, precision, recall and NDCG at ``k`` for the rows of ``test_csr`` that
    hold test items. With ``auc=False`` the AUC, which ranks every test item against the
    whole catalogue, is neither computed nor returned: the top-k metrics cost about half.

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
    # entries <= 0 are not interactions: neither relevant test items nor excluded train items
    test_csr, train_csr = positives(test_csr), positives(train_csr)
    shared = test_csr.multiply(train_csr[:test_csr.shape[0]] != 0).nnz
    if shared:
        raise ValueError(f"test and train share {shared} (user, item) pairs; a test item left out of the "
                         f"ranking as a train item has no meaningful rank")
    counts = np.diff(test_csr.indptr)
    users = np.flatnonzero(counts > 0).astype(np.int32)
    names = (f"precision@{k}", f"recall@{k}", f"ndcg@{k}")
    with_auc = ("auc",) if auc else ()
    if users.size == 0:
        empty = np.zeros(0, np.float64)
        return {"user": users, **{key: empty.copy() for key in (*with_auc, *names)}}

    entry_users = np.repeat(np.arange(test_csr.shape[0], dtype=np.int32), counts)
    scores = model._pair_scores(entry_users, test_csr.indices, num_threads)
    if not (model._finite_parameters() and np.isfinite(scores).all()):
        warnings.warn(f"{type(model).__name__} has non-finite parameters or scores (training diverged?); "
                      f"no metric can be computed from them: all are NaN", RuntimeWarning, stacklevel=3)
        nan = np.full(len(users), np.nan)
        return {"user": users, **{key: nan.copy() for key in (*with_auc, *names)}}

    out = {"user": users}
    if auc:
        ranks = _untied(model._ranks(test_csr, train_csr, num_threads), scores, entry_users)
        out["auc"] = _auc(test_csr, train_csr, ranks, num_threads)[users].astype(np.float64)

    exclude = train_csr if train_csr.shape[0] == n_users else sp.vstack(
        [train_csr, empty_csr(n_users - train_csr.shape[0], n_items)], format="csr")
    exclude = exclude if exclude.nnz else None
    kk = min(k, n_items)  # no list is longer than the catalogue
    discounts = 1.0 / np.log2(np.arange(kk) + 2.0)
    test_keys = entry_users.astype(np.int64) * n_items + test_csr.indices
    n_hits = np.zeros(len(users))
    dcg = np.zeros(len(users))
    # top-k lists of a block of users stay within one block of values, and a block scores at
    # most SCORES_PER_CALL pairs, so a long evaluation (a validation after an epoch) can be
    # interrupted between blocks within a fraction of a second
    step = max(16, min(block_rows(kk), SCORES_PER_CALL // max(1, n_items)))
    for start in range(0, len(users), step):
        block = users[start:start + step]
        top, _ = model._recommend_rows(block, kk, exclude, num_threads)
        # hit[i, j]: the j-th recommendation of user i is one of its test items
        keys = block.astype(np.int64)[:, None] * n_items + top
        pos = np.minimum(np.searchsorted(test_keys, keys), len(test_keys) - 1)
        hit = (top >= 0) & (test_keys[pos] == keys)
        n_hits[start:start + step] = hit.sum(axis=1)
        dcg[start:start + step] = (hit * discounts).sum(axis=1)
    n_test = counts[users].astype(np.float64)
    ideal = np.cumsum(discounts)[np.minimum(n_test, kk).astype(np.int64) - 1]
    return {
        **out,
        names[0]: n_hits / k,
        names[1]: n_hits / n_test,
        names[2]: dcg / ideal,
    }


def _untied(ranks: np.ndarray, scores: np.ndarray, entry_users: np.ndarray) -> np.ndarray:
    """Ranks in which a user's test items do not count against each other.

    ``ranks[e]`` counts every other item outside train scoring >= test entry e, so test
    items that tie each count the others. Here each entry's count of negatives (items
    that are neither train nor test items of the user) is taken, and the entries of a
    user, ordered by it, get negatives + position: the AUC kernel subtracts the position
    again, so every test item is compared with negatives only and the AUC stays in [0, 1].
    Without ties among test items the ranks come back unchanged (as a set per user)."""
    n = len(scores)
    # dense rank of each score (ties share one), then per user the entries with a score >= own
    _, level = np.unique(scores, return_inverse=True)
    key = entry_users.astype(np.int64) * (int(level.max()) + 2) + level
    order = np.sort(key)
    first = np.searchsorted(entry_users, entry_users, side="left")
    last = np.searchsorted(entry_users, entry_users, side="right")
    at_least = last - np.searchsorted(order, key, side="left")  # includes the entry itself
    negatives = ranks.astype(np.int64) - (at_least - 1)
    by_negatives = np.lexsort((negatives, entry_users))
    out = np.empty(n, np.float32)
    out[by_negatives] = negatives[by_negatives] + (np.arange(n) - first[by_negatives])
    return out


def _seen_pairs(model: Any, train: Any) -> Any:
    """``train`` with "model" read as the interactions the model was fitted on."""
    if isinstance(train, str):
        if train != "model":
            raise ValueError(f"train must be 'model', None, Interactions or a sparse matrix, got {train!r}")
        return model.train_matrix_
    return train


def _scoring_targets(model: Any, test: Any, train: Any) -> tuple[Any, sp.csr_matrix, sp.csr_matrix | None, Any]:
    """(what scores, test matrix, train matrix, user label of each test row or None). Labelled
    test data over users or items the model has not seen (a split by user or by item) is
    scored through the model's view of them, when the model can describe new users and
    items by their features; new ones without any feature are left out, with a warning."""
    if (isinstance(test, Interactions) and hasattr(model, "_evaluation_view") and model.user_labels_ is not None
            and test.user_labels is not None and not model._same_labels(test)):
        test = _describable(model, test)
        scorer, test_m, train_m = model._evaluation_view(test, train)
        return scorer, test_m, train_m, test.user_labels
    train_m = None if train is None else model._labelled_matrix(train, "train")
    return model, model._labelled_matrix(test, "test"), train_m, model.user_labels_


def _describable(model: Any, test: Interactions) -> Interactions:
    """``test`` without the users and items the model has not seen and that hold no feature
    of positive weight: a new user (item) is the sum of its features, so nothing describes
    these to the model. Each side left out is reported in one warning."""
    keep, notes = {}, []
    for side in ("user", "item"):
        labels = getattr(test, f"{side}_labels")
        features = getattr(test, f"{side}_features")
        keep[side] = np.ones(len(labels), bool)
        known = getattr(model, f"{side}_labels_", None)
        if features is None or known is None:
            continue   # nothing to tell: the model's own checks explain a side without features
        lookup = set(known.tolist())
        new = np.array([x not in lookup for x in labels.tolist()], bool)
        bare = new & (np.diff((features != 0).tocsr().indptr) == 0) if new.size else new
        if not bare.any():
            continue
        if bare.all():
            raise ValueError(f"test: none of its {int(new.sum())} new {side}s has a feature of positive weight, "
                             f"so none can be scored from features")
        keep[side] = ~bare
        shown = ", ".join(repr(x) for x in labels[bare][:5].tolist()) + (", ..." if bare.sum() > 5 else "")
        notes.append(f"{int(bare.sum())} of the {int(new.sum())} new {side}s ([{shown}])")
    if not notes:
        return test
    warnings.warn(f"left out of the evaluation: {' and '.join(notes)} have no feature of positive weight, so "
                  f"nothing describes them to the model", RuntimeWarning, stacklevel=4)
    return test._subset(keep["user"], keep["item"])


def evaluate(model: Any, test: Any, train: Any = "model", k: int = 10, num_threads: int | None = None,
             per_user: bool = False) -> dict:
    """Ranking quality of a fitted model on held-out interactions.

    AUC ranks every test item against the catalogue's negatives (items neither in train nor
    test for the user; a tie counts against the test item); precision,
    recall and NDCG (binary relevance, ideal DCG over min(k, number of test items)) use the
    top-k list. Items in ``train`` are left out of both, as ``recommend`` leaves them out:
    by default the items each user had when the model was fitted. Users without test items
    are left out of every mean.

    Parameters
    ----------
    model : Quorvane, TwoTower or Popularity
        A fitted model.
    test : Interactions or scipy.sparse matrix
        Held-out interactions, shape (n_users, n_items) of the training data; or, for a
        Quorvane model, labelled Interactions over users or items it has not seen (a split
        ``by="user"`` or ``by="item"``): new ones are scored from the test's features, and
        the candidates are the test's items (the held-out items, for cold items). New users
        or items without any feature of positive weight cannot be scored that way: they are
        left out, with a ``RuntimeWarning`` that counts them.
    train : "model", None, Interactions or scipy.sparse matrix
        Interactions to exclude from ranking (matched by label for a test over new users or
        items). ``"model"`` (default): those the model was fitted on, as ``recommend`` does;
        a test pair among them is refused. None: nothing is excluded, every item is ranked.
    k : int
        Cut-off of the top-k metrics.
    num_threads : int, optional
        Threads that score the catalogue; all cores when None. The metrics are the same
        for any value.
    per_user : bool
        Also return the per-user arrays under ``"per_user"``: ``"user"`` holds the user
        labels (row numbers for a model fitted without labels), the metric arrays one value
        per such user.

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
    >>> sorted(hx.evaluate(model, test, k=5))
    ['auc', 'ndcg@5', 'precision@5', 'recall@5']
    >>> hx.evaluate(model, test, k=5) == hx.evaluate(model, test, train, k=5)   # the model's seen items
    True
    """
    k = check_positive_int(k, "k")
    nt = check_num_threads(num_threads)
    if not hasattr(model, "_recommend_rows") or not hasattr(model, "_ranks"):
        raise TypeError(f"model must be a Quorvane, TwoTower or Popularity model, got {type(model).__name__}")
    model._check_fitted()
    scorer, test_m, train_m, labels = _scoring_targets(model, test, _seen_pairs(model, train))
    test_m = positives(test_m)
    fitted_on = isinstance(train, str) and train_m is not None
    shared = test_m.multiply(train_m[:test_m.shape[0]] != 0).nnz if fitted_on else 0
    if shared:
        raise ValueError(f"test shares {shared} (user, item) pairs with the interactions the model was fitted on, "
                         f"which train='model' leaves out of the ranking; evaluate on held-out pairs, or pass "
                         f"train=None to rank every item")
    per = per_user_metrics(scorer, test_m, train_m, k, nt)
    # held-out metrics (train given) from pairs the model trained on are not held out
    seen = test_m.multiply(model.train_matrix_ != 0).nnz if train_m is not None and scorer is model else 0
    if seen:
        warnings.warn(f"{seen} of the {test_m.nnz} test pairs are pairs the model was trained on, so these are "
                      f"not held-out metrics (was test split with another seed than training?)",
                      RuntimeWarning, stacklevel=2)
    out = {}
    for key in ("auc", f"precision@{k}", f"recall@{k}", f"ndcg@{k}"):
        values = per[key]
        out[key] = float(np.mean(values, dtype=np.float64)) if values.size else float("nan")
    if per_user:
        per["user"] = labels[per["user"]] if labels is not None else per["user"]
        out["per_user"] = per
    return out
