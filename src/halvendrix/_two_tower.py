"""The two-tower model: initialisation of both towers, the epoch loop over the native
BPR epoch, user and item vectors through the batch forward pass, top-k and saving."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._base import ModelBase, make_rng
from ._data import check_float, check_num_threads, check_positive_int
from ._evaluate import BLOCK_FLOATS, dense_dot_scores
from ._topk import topk_dense
from .models.plinthwise.Dumbrellis import _kern_forward, _kern_train
from .models.plinthwise.Dumbrellis import _kern_types as _tower_types

__all__ = ["TwoTower"]

TOWER_ARRAYS = ("embeddings", "w1", "b1", "w2", "b2")
ARRAY_FIELDS = tuple(f"{side}_{name}" for side in ("user", "item")
                     for name in (*TOWER_ARRAYS, *(f"{a}_velocity" for a in TOWER_ARRAYS)))
_PARAMS = ("embedding_dim", "hidden_dim", "output_dim", "learning_rate", "momentum", "random_state")


class TwoTower(ModelBase):
    """Two-tower recommender trained with the pairwise BPR loss and momentum steps.

    Each user and item has an input embedding; a tower per side (ReLU hidden layer, linear
    output) maps it to a vector, and a pair scores the dot product of the two vectors.

    Parameters
    ----------
    embedding_dim, hidden_dim, output_dim : int
        Widths of the input embeddings, the hidden layer and the output vectors.
    learning_rate : float
        Step size of the momentum updates. The effective step is about
        ``learning_rate / (1 - momentum)``; much above 0.05 training tends to diverge.
    momentum : float
        Momentum coefficient in [0, 1).
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        Initialisation, shuffles and the per-thread seeds of the negative draws. With
        ``num_threads=1`` equal seeds give bit-identical models in any process. With more
        threads the examples interleave differently from run to run (threads update shared
        weights without locks and take examples as they come free), so results vary.

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> data = hx.Interactions.from_matrix(sp.random(50, 40, density=0.1, random_state=0))
    >>> tower = hx.TwoTower(embedding_dim=8, hidden_dim=16, output_dim=8, random_state=0).fit(data, epochs=2)
    >>> tower.recommend([0, 1], k=3)[0].shape
    (2, 3)
    """

    _kind = "TwoTower"
    _params = _PARAMS

    def __init__(self, embedding_dim: int = 32, hidden_dim: int = 64, output_dim: int = 32,
                 learning_rate: float = 0.01, momentum: float = 0.5, random_state: Any = None):
        self.embedding_dim = embedding_dim
        self.hidden_dim = hidden_dim
        self.output_dim = output_dim
        self.learning_rate = learning_rate
        self.momentum = momentum
        self.random_state = random_state

    def _settings(self) -> dict:
        s = {
            "embedding_dim": check_positive_int(self.embedding_dim, "embedding_dim"),
            "hidden_dim": check_positive_int(self.hidden_dim, "hidden_dim"),
            "output_dim": check_positive_int(self.output_dim, "output_dim"),
            "learning_rate": check_float(self.learning_rate, "learning_rate", strict=True),
            "momentum": check_float(self.momentum, "momentum"),
        }
        if not s["momentum"] < 1.0:
            raise ValueError(f"momentum must be in [0, 1), got {s['momentum']!r}")
        make_rng(self.random_state)
        return s

    # ------------------------------------------------------------------ state

    @staticmethod
    def _init_arrays(s: dict, n_users: int, n_items: int, rng) -> dict:
        E, H, O = s["embedding_dim"], s["hidden_dim"], s["output_dim"]
        normal = rng.standard_normal if isinstance(rng, np.random.Generator) else rng.standard_normal
        arrays = {}
        for side, n in (("user", n_users), ("item", n_items)):
            tower = {
                "embeddings": normal((n, E)) * 0.1,
                "w1": normal((E, H)) * np.sqrt(2.0 / E),   # He initialisation for the ReLU layer
                "b1": np.zeros(H),
                "w2": normal((H, O)) * np.sqrt(1.0 / H),
                "b2": np.zeros(O),
            }
            for name, value in tower.items():
                arrays[f"{side}_{name}"] = np.ascontiguousarray(value, np.float32)
                arrays[f"{side}_{name}_velocity"] = np.zeros(value.shape, np.float32)
        return arrays

    def _bind(self) -> None:
        s = self._fitted_settings
        self._record = _tower_types.TwoTowerModel(*(self._arrays[f] for f in ARRAY_FIELDS), s["embedding_dim"],
                                                  s["hidden_dim"], s["output_dim"])
        self._vectors = None

    def _restore(self, arrays: dict) -> None:
        super()._restore(arrays)
        self._vectors = None

    # ------------------------------------------------------------------ fitting

    def fit(self, interactions: Any, epochs: int = 10, num_threads: int = 1, validation: Any = None,
            patience: int | None = None, progress: bool = False) -> "TwoTower":
        """Fit from scratch.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items; every stored entry > 0 is a positive example (BPR
            does not use the weights). Side features are not used by this model.
        epochs : int
            Training epochs.
        num_threads : int
            Threads of a training epoch. One by default: every example writes the dense tower
            weights, so on two cores two threads contend for the same cache lines and train
            slower than one, and results are only reproducible with one thread.
        validation, patience, progress
            As for :meth:`Quorvane.fit`: per-epoch validation metrics in ``history_``, early
            stopping on precision@10 keeping the best epoch, a progress bar.

        Returns
        -------
        self

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(X, epochs=1).epochs_
        1
        """
        return self._fit(interactions, epochs, num_threads, validation, patience, progress, continuing=False)

    def fit_partial(self, interactions: Any, epochs: int = 1, num_threads: int = 1, validation: Any = None,
                    patience: int | None = None, progress: bool = False) -> "TwoTower":
        """Continue training from the current state (fits from scratch when not fitted yet).

        The arguments are those of :meth:`fit`: ``num_threads`` is the number of training
        threads, reproducible only with 1.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> tower = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(X, epochs=1)
        >>> tower.fit_partial(X, epochs=2).epochs_
        3
        """
        continuing = getattr(self, "_fitted", False)
        return self._fit(interactions, epochs, num_threads, validation, patience, progress, continuing=continuing)

    def _fit(self, interactions, epochs, num_threads, validation, patience, progress, continuing):
        s = self._fitted_settings if continuing else self._settings()
        epochs, nt, patience, progress = self._check_loop_args(epochs, num_threads, validation, patience, progress)
        matrix, data = self._training_matrix(interactions, continuing)
        valid = self._validation_matrix(validation, matrix, data, continuing)
        if not continuing:
            self._start(s, matrix, data, lambda rng: self._init_arrays(s, matrix.shape[0], matrix.shape[1], rng))
        else:
            self._add_seen(matrix)

        counts = np.diff(matrix.indptr)
        user_ids = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), counts)
        item_ids = np.ascontiguousarray(matrix.indices, np.int32)
        record, rng = self._record, self._rng
        lr, mom = s["learning_rate"], s["momentum"]

        arrays = self._arrays

        def run():
            order = rng.permutation(len(user_ids)).astype(np.int32)
            _kern_train.fit_two_tower(user_ids, item_ids, order, record, lr, mom, nt, rng)
            self._vectors = None
            # every example steps the output layers, so a diverging epoch shows there first
            if not (np.isfinite(arrays["user_w2"]).all() and np.isfinite(arrays["item_w2"]).all()):
                warnings.warn(f"TwoTower training diverged in epoch {self.epochs_ + 1} (non-finite weights); "
                              f"lower learning_rate (now {lr}) or momentum (now {mom})", RuntimeWarning,
                              stacklevel=4)

        self._run_epochs(epochs, run, valid, self.train_matrix_, patience, progress, nt)
        return self

    # ------------------------------------------------------------------ vectors and scoring

    def _tower(self, side: str, ids: np.ndarray, num_threads: int) -> np.ndarray:
        a = self._arrays
        H, O = self._fitted_settings["hidden_dim"], self._fitted_settings["output_dim"]
        ids = np.ascontiguousarray(ids, np.int32)
        out = np.empty((len(ids), O), np.float32)
        step = max(1, BLOCK_FLOATS // (H + O))
        for start in range(0, len(ids), step):
            block = ids[start:start + step]
            hidden = np.empty((len(block), H), np.float32)
            tower = np.empty((len(block), O), np.float32)
            nt = check_num_threads(num_threads or None, work=len(block))
            _kern_forward.tower_forward(block, a[f"{side}_embeddings"], a[f"{side}_w1"], a[f"{side}_b1"],
                                        a[f"{side}_w2"], a[f"{side}_b2"], hidden, tower, nt)
            out[start:start + step] = tower
        return out

    def _all_vectors(self, num_threads: int = 0) -> tuple[np.ndarray, np.ndarray]:
        if self._vectors is None:
            self._vectors = (self._tower("user", np.arange(self.n_users_), num_threads),
                             self._tower("item", np.arange(self.n_items_), num_threads))
        return self._vectors

    def user_representations(self) -> np.ndarray:
        """(n_users, output_dim) user vectors: the user tower's outputs.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=3, random_state=0).fit(X, epochs=1
        ...     ).user_representations().shape
        (30, 3)
        """
        self._check_fitted()
        return self._all_vectors()[0].copy()

    def item_representations(self) -> np.ndarray:
        """(n_items, output_dim) item vectors: the item tower's outputs."""
        self._check_fitted()
        return self._all_vectors()[1].copy()

    def predict(self, user_ids: Any, item_ids: Any, num_threads: int | None = None) -> np.ndarray:
        """Scores of (user, item) pairs (dot products of the tower outputs); scalars broadcast.

        Parameters
        ----------
        user_ids, item_ids : label, row or array-like of them
            The pairs (labels when fitted on labelled data, rows otherwise).
        num_threads : int, optional
            Threads that compute the tower outputs when they are not cached yet; all cores
            when None. The scores are the same for any value.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> tower = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(X, epochs=1)
        >>> tower.predict(0, [1, 2]).dtype
        dtype('float32')
        """
        users, items = self._pair_rows(user_ids, item_ids)
        return self._pair_scores(users, items, check_num_threads(num_threads))

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        """float32 dot products of (user row, item row) pairs, summed as the kernels do."""
        U, V = self._all_vectors(num_threads)
        acc = np.zeros(len(users), np.float32)
        a, q = V[items], U[users]
        for m in range(U.shape[1]):
            acc = a[:, m] * q[:, m] + acc
        return acc

    def _finite_parameters(self) -> bool:
        U, V = self._all_vectors()
        return bool(np.isfinite(U).all() and np.isfinite(V).all())

    def _recommend_rows(self, user_rows, k, exclude, num_threads):
        U, V = self._all_vectors(num_threads)
        return topk_dense(U, V, np.ascontiguousarray(user_rows, np.int32), exclude, k, num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        """For every stored test entry (u, t): the number of items f != t, not in u's train
        row, whose score is >= the score of t (NaN never counts), as float32."""
        U, V = self._all_vectors(num_threads)
        n_items = V.shape[0]
        ranks = np.zeros(test.nnz, np.float32)
        counts = np.diff(test.indptr)
        users = np.flatnonzero(counts > 0)
        per_block = max(1, BLOCK_FLOATS // max(1, n_items))
        start = 0
        while start < len(users):
            # a block of users whose test entries times the catalogue fit one block
            stop, entries = start, 0
            while stop < len(users) and (stop == start or entries + counts[users[stop]] <= per_block):
                entries += counts[users[stop]]
                stop += 1
            block = users[start:stop]
            scores = dense_dot_scores(U[block], V)
            target = scores.copy()
            sub = train[block]
            scores[np.repeat(np.arange(len(block)), np.diff(sub.indptr)), sub.indices] = np.nan
            lo, hi = test.indptr[block[0]], test.indptr[block[-1] + 1]
            local = np.repeat(np.arange(len(block)), counts[block])
            items = test.indices[lo:hi]
            p = target[local, items]
            # compare in chunks of entries, so one user with many test items stays in the block bound
            for e in range(0, hi - lo, per_block):
                part = slice(e, e + per_block)
                beat = (scores[local[part]] >= p[part, None]).sum(axis=1)
                beat -= scores[local[part], items[part]] >= p[part]  # the test item itself is no competitor
                ranks[lo + e:lo + e + len(beat)] = beat
            start = stop
        return ranks

    # ------------------------------------------------------------------ persistence

    def save(self, file: Any) -> None:
        """Save to a ``.npz`` file (a path or a binary file object).

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> tower = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=4, random_state=0).fit(X, epochs=1)
        >>> buf = io.BytesIO(); tower.save(buf); _ = buf.seek(0)
        >>> bool((hx.TwoTower.load(buf).predict(0, [1, 2]) == tower.predict(0, [1, 2])).all())
        True
        """
        self._save(file, {}, {})

    def _load_arrays(self, settings: dict, archive: _persist.ModelFile, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        s = self._fitted_settings
        E, H, O = s["embedding_dim"], s["hidden_dim"], s["output_dim"]
        shapes = {"w1": (E, H), "b1": (H,), "w2": (H, O), "b2": (O,)}
        train = archive.csr("train_matrix", n_users, n_items)
        params = {}
        for f in ARRAY_FIELDS:
            side, name = f.split("_", 1)
            base = name.removesuffix("_velocity")
            want = (n_users if side == "user" else n_items, E) if base == "embeddings" else shapes[base]
            params[f] = self._file_array(archive, f, want)
        return train, params
