"""The popularity baseline: every user gets the items most users had in training."""

from __future__ import annotations

from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._base import ModelBase
from ._data import check_num_threads
from ._topk import topk_dense

__all__ = ["Popularity"]


class Popularity(ModelBase):
    """Recommends the items the most users interacted with in training, the same list for
    everyone (less the items a user already has).

    An item's score is the number of training users with a positive interaction with it
    (weights do not count). It has the methods of the other models (``fit``,
    ``recommend``, ``predict``, ``save``) and works with :func:`halvendrix.evaluate`,
    so a comparison can start from it. Ties in popularity go to the lower item row in
    ``recommend`` and count against a test item in its AUC rank, as for every model.

    Attributes
    ----------
    item_counts_ : ndarray of float32, shape (n_items,)
        Training users per item: the scores.
    user_labels_, item_labels_ : ndarray or None
        Labels of the rows (None when fitted on a matrix).

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> data = hx.Interactions.from_matrix(sp.random(40, 30, density=0.2, random_state=0))
    >>> train, test = data.split(random_state=0)
    >>> baseline = hx.Popularity().fit(train)
    >>> items, scores = baseline.recommend([0, 1], k=3)
    >>> items.shape, sorted(hx.evaluate(baseline, test, train))
    ((2, 3), ['auc', 'ndcg@10', 'precision@10', 'recall@10'])
    """

    _kind = "Popularity"
    _params = ()

    def fit(self, interactions: Any) -> "Popularity":
        """Count the training users of every item.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items; every stored entry > 0 is an interaction.

        Returns
        -------
        self

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.csr_matrix([[1, 1, 0], [0, 1, 0], [0, 1, 1]])
        >>> hx.Popularity().fit(X).item_counts_.tolist()
        [1.0, 3.0, 1.0]
        """
        matrix, data = self._training_matrix(interactions, continuing=False)
        counts = np.bincount(matrix.indices, minlength=matrix.shape[1]).astype(np.float32)
        self._start({}, matrix, data, lambda rng: {"item_counts": counts})
        return self

    def _bind(self) -> None:
        self.item_counts_ = self._arrays["item_counts"]
        self._item_vectors = self.item_counts_[:, None]
        self._user_vectors = np.ones((self.n_users_, 1), np.float32)

    def predict(self, user_ids: Any, item_ids: Any, num_threads: int | None = None) -> np.ndarray:
        """Scores of (user, item) pairs: the item's training users; scalars broadcast.

        Parameters
        ----------
        user_ids, item_ids : label, row or array-like of them
            The pairs (labels when fitted on labelled data, rows otherwise).
        num_threads : int, optional
            Accepted like the models' (a count is looked up, not computed).

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> baseline = hx.Popularity().fit(sp.csr_matrix([[1, 1, 0], [0, 1, 0]]))
        >>> baseline.predict(0, [0, 1, 2]).tolist()
        [1.0, 2.0, 0.0]
        """
        check_num_threads(num_threads)
        _, items = self._pair_rows(user_ids, item_ids)
        return self.item_counts_[items]

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        # a count times one, summed from zero, is the count itself
        return topk_dense(self._user_vectors, self._item_vectors, np.ascontiguousarray(user_rows, np.int32),
                          exclude, k, num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        """For every stored test entry (u, t): the number of items f != t, not in u's train
        row, with a count >= that of t, as float32."""
        counts = self.item_counts_
        n_items = len(counts)
        # level(f) = number of items with a smaller count, so count_f >= count_t iff
        # level(f) >= level(t)
        level = np.searchsorted(np.sort(counts), counts, side="left").astype(np.int64)
        test_users = np.repeat(np.arange(test.shape[0], dtype=np.int64), np.diff(test.indptr))
        t_level = level[test.indices]
        at_least = n_items - t_level                     # every item, t itself included
        n_train = min(train.shape[0], test.shape[0])
        seen = train[:n_train]
        seen_users = np.repeat(np.arange(n_train, dtype=np.int64), np.diff(seen.indptr))
        # the user's train items with a level >= t's: one sorted key per train entry
        keys = np.sort(seen_users * (n_items + 1) + level[seen.indices])
        has_train = test_users < n_train
        ends = np.zeros(len(test_users), np.int64)
        ends[has_train] = seen.indptr[test_users[has_train] + 1]
        at_least -= ends - np.minimum(np.searchsorted(keys, test_users * (n_items + 1) + t_level), ends)
        pairs = seen_users * n_items + seen.indices          # ascending: rows in order, sorted indices
        at = np.minimum(np.searchsorted(pairs, test_users * n_items + test.indices), max(len(pairs) - 1, 0))
        in_train = pairs[at] == test_users * n_items + test.indices if len(pairs) else np.zeros(len(at), bool)
        at_least -= ~in_train                            # t itself, unless it is a train item
        return at_least.astype(np.float32)

    def save(self, file: Any) -> None:
        """Save to a ``.npz`` file (a path or a binary file object).

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> baseline = hx.Popularity().fit(sp.csr_matrix([[1, 1, 0], [0, 1, 0]]))
        >>> buf = io.BytesIO(); baseline.save(buf); _ = buf.seek(0)
        >>> hx.load(buf).item_counts_.tolist()
        [1.0, 2.0, 0.0]
        """
        self._save(file, {}, {})

    def _settings(self) -> dict:
        return {}  # nothing to set

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        return self.item_counts_[items]

    def _finite_parameters(self) -> bool:
        return True  # counts

    def _load_arrays(self, settings: dict, archive: _persist.ModelFile, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        train = archive.csr("train_matrix", n_users, n_items)
        counts = self._file_array(archive, "item_counts", (n_items,))
        if not np.array_equal(counts, np.bincount(train.indices, minlength=n_items).astype(np.float32)):
            raise ValueError("the item counts disagree with the training matrix")
        return train, {"item_counts": counts}
