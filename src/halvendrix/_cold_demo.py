"""The demo's cold-start table: users and items held out whole, scored from their features
by the hybrid model, against popularity and a feature-popularity baseline."""

from __future__ import annotations

import time
from typing import Any

import numpy as np
import scipy.sparse as sp

from ._cold import align_columns, column_names, train_in_test
from ._data import to_csr32
from ._evaluate import block_rows, select_topk

COLD_FRACTION = 0.2
COLD_EPOCHS = 10


class FeaturePopularity:
    """Baseline for users and items nobody has seen: a known item scores its popularity
    (users who interacted with it in training); a new item scores the mean popularity of
    the known items sharing each of its features, averaged over its features. Every user,
    known or new, gets the same scores, so for new users it is plain popularity.

    It has the scoring interface :func:`halvendrix.evaluate` reads; ties count against a
    test item in its AUC rank, as for every model.
    """

    def fit(self, interactions) -> "FeaturePopularity":
        matrix = interactions.matrix
        self.n_users_, self.n_items_ = matrix.shape
        self.user_labels_ = interactions.user_labels
        self.item_labels_ = interactions.item_labels
        self.scores_ = np.bincount(matrix.indices, minlength=self.n_items_).astype(np.float64)
        self.feature_scores_ = None
        if interactions.item_features is not None:
            has = (interactions.item_features > 0).astype(np.float64)
            counts = np.asarray(has.sum(axis=0)).ravel()
            self.feature_scores_ = (has.T @ self.scores_) / np.maximum(counts, 1.0)
            self.item_feature_names_ = column_names(interactions.item_feature_names, has.shape[1])
        return self

    def _check_fitted(self) -> None:
        if not hasattr(self, "scores_"):
            raise ValueError("FeaturePopularity is not fitted")

    def _same_labels(self, data) -> bool:
        return (data.user_labels is not None and self.user_labels_ is not None
                and np.array_equal(data.user_labels, self.user_labels_)
                and np.array_equal(data.item_labels, self.item_labels_))

    def _item_scores(self, test) -> np.ndarray:
        index = {x: i for i, x in enumerate(self.item_labels_.tolist())}
        known = np.array([index.get(x, -1) for x in test.item_labels.tolist()], np.int64)
        scores = np.zeros(len(known), np.float64)
        scores[known >= 0] = self.scores_[known[known >= 0]]
        new = np.flatnonzero(known < 0)
        if new.size:
            if self.feature_scores_ is None or test.item_features is None:
                raise ValueError("new items need item features, in training and test data")
            rows = align_columns(to_csr32(test.item_features, "item_features", weights=False)[new],
                                 test.item_feature_names, self.item_feature_names_, "item_features", "ignore")
            has = (rows > 0).astype(np.float64)
            scores[new] = (has @ self.feature_scores_) / np.maximum(np.asarray(has.sum(axis=1)).ravel(), 1.0)
        return scores

    def _evaluation_view(self, test, train):
        scorer = ItemScores(self._item_scores(test).astype(np.float32), test.n_users)
        return scorer, to_csr32(test.matrix, "test"), train_in_test(train, test, self.user_labels_, self.item_labels_)

    def _ranks(self, test, train, num_threads):
        return ItemScores(self.scores_.astype(np.float32), self.n_users_)._ranks(test, train, num_threads)

    def _recommend_rows(self, user_rows, k, exclude, num_threads):
        return ItemScores(self.scores_.astype(np.float32), self.n_users_)._recommend_rows(user_rows, k, exclude,
                                                                                          num_threads)


class ItemScores:
    """One score per item, the same for every user, with the evaluation interface."""

    def __init__(self, scores: np.ndarray, n_users: int):
        self.scores = scores
        self.n_users_, self.n_items_ = n_users, len(scores)

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        return self.scores[items].astype(np.float32)

    def _finite_parameters(self) -> bool:
        return bool(np.isfinite(self.scores).all())

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        """Per test entry: the number of other non-train items scoring at least as high."""
        s = self.scores
        ascending = np.sort(s)
        ranks = np.zeros(test.nnz, np.float32)
        for u in np.flatnonzero(np.diff(test.indptr)):
            lo, hi = test.indptr[u], test.indptr[u + 1]
            items = test.indices[lo:hi]
            seen = train.indices[train.indptr[u]:train.indptr[u + 1]] if u < train.shape[0] else items[:0]
            st = s[items]
            at_least = s.size - np.searchsorted(ascending, st, side="left")
            at_least -= (s[seen][None, :] >= st[:, None]).sum(axis=1)
            at_least -= ~np.isin(items, seen)
            ranks[lo:hi] = at_least
        return ranks

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        items = np.empty((len(user_rows), k), np.int32)
        scores = np.empty((len(user_rows), k), np.float32)
        step = block_rows(self.n_items_)
        for start in range(0, len(user_rows), step):
            rows = np.asarray(user_rows[start:start + step])
            block = np.broadcast_to(self.scores, (len(rows), self.n_items_))
            items[start:start + step], scores[start:start + step] = select_topk(block, k, exclude, rows)
        return items, scores


def cold_start_rows(data, *, seed: int, num_threads: int, epochs: int = COLD_EPOCHS,
                    k: int = 10) -> list[tuple[str, Any, float, dict]]:
    """Rows of the cold-start table: for new items (a share of the items held out whole,
    described by their item features) and new users (a share of the users held out whole,
    described by their user features), the hybrid model with its default settings fitted on
    the rest, against the baselines. Sides without features are left out."""
    import halvendrix as hx
    rows = []
    for by, label in (("item", "new items"), ("user", "new users")):
        if getattr(data, f"{by}_features") is None:
            continue
        train, test = data.split(test_fraction=COLD_FRACTION, random_state=seed, by=by)
        start = time.perf_counter()
        model = hx.Quorvane(random_state=seed).fit(train, epochs=epochs, num_threads=num_threads)
        seconds = time.perf_counter() - start
        rows.append((f"{label}: WARP + side features", epochs, seconds,
                     hx.evaluate(model, test, train, k=k, num_threads=num_threads)))
        start = time.perf_counter()
        baseline = FeaturePopularity().fit(train)
        seconds = time.perf_counter() - start
        name = "feature popularity" if by == "item" else "popularity"
        rows.append((f"{label}: {name}", "-", seconds, hx.evaluate(baseline, test, train, k=k,
                                                                     num_threads=num_threads)))
    return rows
