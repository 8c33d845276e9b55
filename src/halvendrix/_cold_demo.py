"""The demo's cold-start table: users and items held out whole, scored from their features
by the hybrid model, against popularity and a feature-popularity baseline."""

from __future__ import annotations

import time
import warnings
from typing import Any

import numpy as np

from ._cold import align_columns, column_names, train_in_test
from ._data import to_csr32
from ._popularity import Popularity

COLD_FRACTION = 0.2
COLD_EPOCHS = 10


class FeaturePopularity(Popularity):
    """Baseline for users and items nobody has seen: a known item scores its popularity
    (users who interacted with it in training, as :class:`halvendrix.Popularity`); a new
    item scores the mean popularity of the known items sharing each of its features,
    averaged over its features. Every user, known or new, gets the same scores, so for new
    users it is plain popularity.

    Test data over new users or items goes through :func:`halvendrix.evaluate` like the
    models'; ties count against a test item in its AUC rank, as for every model.
    """

    def fit(self, interactions) -> "FeaturePopularity":
        super().fit(interactions)
        self.feature_scores_ = None
        features = getattr(interactions, "item_features", None)
        if features is not None:
            has = (features > 0).astype(np.float64)
            counts = np.asarray(has.sum(axis=0)).ravel()
            self.feature_scores_ = (has.T @ self.item_counts_.astype(np.float64)) / np.maximum(counts, 1.0)
            self.item_feature_names_ = column_names(interactions.item_feature_names, has.shape[1])
        return self

    def _item_scores(self, test) -> np.ndarray:
        index = {x: i for i, x in enumerate(self.item_labels_.tolist())}
        known = np.array([index.get(x, -1) for x in test.item_labels.tolist()], np.int64)
        scores = np.zeros(len(known), np.float64)
        scores[known >= 0] = self.item_counts_[known[known >= 0]]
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


class ItemScores(Popularity):
    """Given scores, one per item and the same for every user, ranked and recommended as
    :class:`halvendrix.Popularity` ranks its counts."""

    def __init__(self, scores: np.ndarray, n_users: int):
        self.n_users_, self.n_items_ = n_users, len(scores)
        self._arrays = {"item_counts": np.asarray(scores, np.float32)}
        self._bind()

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        return self.item_counts_[items].copy()

    def _finite_parameters(self) -> bool:
        return bool(np.isfinite(self.item_counts_).all())


def cold_start_rows(data, *, seed: int, num_threads: int, epochs: int = COLD_EPOCHS,
                    k: int = 10) -> tuple[list[tuple[str, Any, Any, float, dict]], list[str]]:
    """Rows of the cold-start table and the notes that go under it: for new items (a share of
    the items held out whole, described by their item features) and new users (a share of
    the users held out whole, described by their user features), the hybrid model with its
    default settings fitted on the rest, against the baselines. Sides without features are
    left out; so are held-out users and items without any feature (nothing describes them),
    which the notes count."""
    import halvendrix as hx
    rows, notes = [], []

    def measure(model, test, train) -> dict:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            metrics = hx.evaluate(model, test, train, k=k, num_threads=num_threads)
        for w in caught:
            text = str(w.message)
            if not text.startswith("left out of the evaluation"):
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
            elif text not in notes:   # every model of a side leaves out the same ones
                notes.append(text)
        return metrics

    for by, label in (("item", "new items"), ("user", "new users")):
        if getattr(data, f"{by}_features") is None:
            continue
        train, test = data.split(test_fraction=COLD_FRACTION, random_state=seed, by=by)
        for name, model in (("WARP + side features", hx.Quorvane(random_state=seed)),
                            ("ALS + side features", hx.QuorvaneALS(random_state=seed))):
            start = time.perf_counter()
            model.fit(train, epochs=epochs, num_threads=num_threads)
            seconds = time.perf_counter() - start
            rows.append((f"{label}: {name}", epochs, epochs, seconds, measure(model, test, train)))
        start = time.perf_counter()
        baseline = FeaturePopularity().fit(train)
        seconds = time.perf_counter() - start
        name = "feature popularity" if by == "item" else "popularity"
        rows.append((f"{label}: {name}", "-", "-", seconds, measure(baseline, test, train)))
    return rows, notes
