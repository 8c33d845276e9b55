"""The hybrid factorization model: parameter initialisation, the epoch loop over the
native WARP / WARP k-OS epochs, pair scoring, top-k recommendation and saving."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._base import ModelBase, RandintAdapter, draw_uint32, make_rng, seed_c_rand
from ._data import (Interactions, check_choice, check_float, check_num_threads, check_positive_int,
                    identity_csr, to_csr32)
from ._evaluate import block_rows, select_topk
from .models.quorvane.Tesslemark import _kern_fit_warp, _kern_fit_warp_kos, _kern_predict, _kern_types

from ._topk import topk_quorvane

__all__ = ["Quorvane"]

ARRAY_FIELDS = (
    "item_features", "item_feature_gradients", "item_feature_momentum",
    "item_biases", "item_bias_gradients", "item_bias_momentum",
    "user_features", "user_feature_gradients", "user_feature_momentum",
    "user_biases", "user_bias_gradients", "user_bias_momentum",
)
_PARAMS = ("no_components", "loss", "learning_schedule", "learning_rate", "rho", "epsilon", "item_alpha",
           "user_alpha", "max_sampled", "k", "n", "identity_features", "random_state")


def representations(features: sp.csr_matrix, embeddings: np.ndarray, biases: np.ndarray, scale: float,
                    rows: np.ndarray) -> np.ndarray:
    """(len(rows), d + 1) float32 representations, last column the bias, built exactly as
    the native kernels build them: entries in row order, w = flt(weight * scale),
    out = out + w * embedding with both operations rounded to float32."""
    d = embeddings.shape[1]
    sub = features[rows]
    counts = np.diff(sub.indptr)
    out = np.zeros((len(rows), d + 1), np.float32)
    weights = (sub.data.astype(np.float64) * scale).astype(np.float32)
    for p in range(int(counts.max()) if counts.size else 0):
        have = np.flatnonzero(counts > p)
        pos = sub.indptr[have] + p
        feat = sub.indices[pos]
        w = weights[pos]
        out[have, :d] = out[have, :d] + w[:, None] * embeddings[feat]
        out[have, d] = out[have, d] + w * biases[feat]
    return out


class Quorvane(ModelBase):
    """Hybrid factorization recommender trained with the WARP or WARP k-OS ranking loss.

    A user (item) is the weighted sum of the embeddings and biases of its features. With
    ``identity_features=True`` every user and item also has a feature of its own, so side
    features refine a collaborative model.

    Parameters
    ----------
    no_components : int
        Embedding size.
    loss : {"warp", "warp-kos"}
        WARP over every interaction, or k-OS WARP over users (``k``-th best of ``n`` sampled
        positives), each user visited once per positive interaction in an epoch.
    learning_schedule : {"adagrad", "adadelta"}
    learning_rate : float
        Adagrad base step.
    rho, epsilon : float
        Adadelta decay and smoothing term.
    item_alpha, user_alpha : float
        L2 penalties of item and user parameters.
    max_sampled : int
        Negatives drawn per positive before giving up. More find the rare violating
        negative late in training, which sharpens the top of the list; 30 measured better
        than 10 on MovieLens-100k (see the README's comparison with other libraries).
    k, n : int
        k-OS order statistic and sample size (``loss="warp-kos"`` only).
    identity_features : bool
        Prepend one identity feature per user and per item.
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        Initialisation, shuffles and the negatives drawn. With an int (or a generator) the
        C library generator that draws negatives is seeded before every epoch, so equal
        seeds give bit-identical models in any process, whatever ``num_threads``. With None
        training is not reproducible. The C library generator is process-wide: another
        thread calling ``rand`` during an epoch, or two fits running at once in one process,
        breaks reproducibility (never correctness); run such fits one after another or in
        separate processes.

    Attributes
    ----------
    history_ : list of dict
        Per epoch: ``"epoch"``, ``"seconds"`` (training wall time) and, with validation, the
        metrics of :func:`halvendrix.evaluate` at k = 10.
    best_epoch_ : int or None
        Epoch with the best validation precision@10 (with validation).
    user_labels_, item_labels_ : ndarray or None
        Labels of the rows (None when fitted on a matrix).
    item_names_ : ndarray of object or None
        Display name (str, or None) of each item row when the data had item names; see
        :meth:`describe_items`.

    Examples
    --------
    >>> import scipy.sparse as sp, halvendrix as hx
    >>> data = hx.Interactions.from_matrix(sp.random(50, 40, density=0.1, random_state=0))
    >>> model = hx.Quorvane(no_components=8, random_state=0).fit(data, epochs=3)
    >>> model.predict([0, 1], [3, 4]).dtype
    dtype('float32')
    """

    _kind = "Quorvane"
    _params = _PARAMS

    def __init__(self, no_components: int = 32, loss: str = "warp", learning_schedule: str = "adagrad",
                 learning_rate: float = 0.05, rho: float = 0.95, epsilon: float = 1e-6, item_alpha: float = 0.0,
                 user_alpha: float = 0.0, max_sampled: int = 30, k: int = 5, n: int = 10,
                 identity_features: bool = True, random_state: Any = None):
        self.no_components = no_components
        self.loss = loss
        self.learning_schedule = learning_schedule
        self.learning_rate = learning_rate
        self.rho = rho
        self.epsilon = epsilon
        self.item_alpha = item_alpha
        self.user_alpha = user_alpha
        self.max_sampled = max_sampled
        self.k = k
        self.n = n
        self.identity_features = identity_features
        self.random_state = random_state

    # ------------------------------------------------------------------ settings

    def _settings(self) -> dict:
        s = {
            "no_components": check_positive_int(self.no_components, "no_components"),
            "loss": check_choice(self.loss, "loss", ("warp", "warp-kos")),
            "learning_schedule": check_choice(self.learning_schedule, "learning_schedule", ("adagrad", "adadelta")),
            "learning_rate": check_float(self.learning_rate, "learning_rate", strict=True),
            "rho": check_float(self.rho, "rho"),
            "epsilon": check_float(self.epsilon, "epsilon", strict=True),
            "item_alpha": check_float(self.item_alpha, "item_alpha"),
            "user_alpha": check_float(self.user_alpha, "user_alpha"),
            "max_sampled": check_positive_int(self.max_sampled, "max_sampled"),
            "k": check_positive_int(self.k, "k"),
            "n": check_positive_int(self.n, "n"),
            "identity_features": bool(self.identity_features),
        }
        if not s["rho"] < 1.0:
            raise ValueError(f"rho must be in [0, 1), got {s['rho']!r}")
        make_rng(self.random_state)  # type check only; a given generator is not advanced here
        return s

    # ------------------------------------------------------------------ features

    def _feature_matrix(self, side: Any, n_rows: int, name: str, identity: bool) -> sp.csr_matrix:
        what = "user" if name.startswith("user") else "item"
        if side is not None:
            side = to_csr32(side, name, weights=False)
            if side.shape[0] != n_rows:
                raise ValueError(f"{name} must have one row per {what} ({n_rows} rows), got {side.shape[0]}")
        if not identity:
            if side is None or side.shape[1] == 0:
                raise ValueError(f"{name} is required when identity_features=False")
            return side
        eye = identity_csr(n_rows)
        if side is None or side.shape[1] == 0:
            return eye
        m = sp.hstack([eye, side], format="csr", dtype=np.float32)
        m.sort_indices()
        return to_csr32(m, name, weights=False)

    def _features_for(self, data: Interactions | None, user_features: Any, item_features: Any, shape,
                      identity: bool, continuing: bool):
        """The full (identity + side) feature matrices for a fit call; None keeps the fitted ones."""
        uf = user_features if user_features is not None else (data.user_features if data is not None else None)
        itf = item_features if item_features is not None else (data.item_features if data is not None else None)
        out = []
        for side, n_rows, name, current in ((uf, shape[0], "user_features", "user_feature_matrix_"),
                                            (itf, shape[1], "item_features", "item_feature_matrix_")):
            if continuing and side is None:
                out.append(getattr(self, current))
                continue
            m = self._feature_matrix(side, n_rows, name, identity)
            if continuing and m.shape[1] != getattr(self, current).shape[1]:
                raise ValueError(f"{name} must have {getattr(self, current).shape[1] - (n_rows if identity else 0)}"
                                 f" columns like the features the model was fitted with, got "
                                 f"{m.shape[1] - (n_rows if identity else 0)}")
            out.append(m)
        return out

    # ------------------------------------------------------------------ state

    def _init_arrays(self, s: dict, n_user_features: int, n_item_features: int, rng) -> dict:
        d = s["no_components"]
        adadelta = s["learning_schedule"] == "adadelta"
        arrays = {}
        for side, n in (("item", n_item_features), ("user", n_user_features)):
            raw = rng.random((n, d)) if isinstance(rng, np.random.Generator) else rng.random_sample((n, d))
            arrays[f"{side}_features"] = ((raw - 0.5) / d).astype(np.float32)
            # adagrad divides by the root of the accumulator: start it at 1 so the first
            # step is finite; adadelta's running averages start at 0
            fill = 0.0 if adadelta else 1.0
            arrays[f"{side}_feature_gradients"] = np.full((n, d), fill, np.float32)
            arrays[f"{side}_feature_momentum"] = np.zeros((n, d), np.float32)
            arrays[f"{side}_biases"] = np.zeros(n, np.float32)
            arrays[f"{side}_bias_gradients"] = np.full(n, fill, np.float32)
            arrays[f"{side}_bias_momentum"] = np.zeros(n, np.float32)
        return arrays

    def _bind(self) -> None:
        s = self._fitted_settings
        self._record = _kern_types.FastQuorvane(
            *(self._arrays[f] for f in ARRAY_FIELDS), s["no_components"],
            int(s["learning_schedule"] == "adadelta"), s["learning_rate"], s["rho"], s["epsilon"], s["max_sampled"])
        self._user_features_rec = _kern_types.CSRMatrix(self.user_feature_matrix_)
        self._item_features_rec = _kern_types.CSRMatrix(self.item_feature_matrix_)

    # ------------------------------------------------------------------ fitting

    def fit(self, interactions: Any, user_features: Any = None, item_features: Any = None,
            sample_weight: Any = None, epochs: int = 10, num_threads: int = 1, validation: Any = None,
            patience: int | None = None, progress: bool = False) -> "Quorvane":
        """Fit from scratch.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items, values the weights (entries <= 0 are ignored).
        user_features, item_features : scipy.sparse matrix, optional
            Side features, one row per user (item); taken from ``interactions`` when it is an
            ``Interactions`` with features.
        sample_weight : scipy.sparse matrix or 1-D array, optional
            Weights of the interactions (loss="warp" only): a matrix with the same stored
            entries, or one value per stored positive entry in row-major order. By default
            the interaction values are the weights.
        epochs : int
            Training epochs. WARP overfits small real data after about ten epochs, hence
            the default; use ``validation`` with ``patience`` to pick the epoch.
        num_threads : int
            Threads for validation scoring (a factorization epoch itself runs on one thread).
        validation : Interactions or scipy.sparse matrix, optional
            Held-out interactions evaluated after every epoch (recorded in ``history_``).
        patience : int, optional
            Stop when validation precision@10 has not improved for this many epochs and keep
            the parameters of the best epoch.
        progress : bool
            Show a progress bar with the current validation metric.

        Returns
        -------
        self

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> data = hx.Interactions.from_matrix(sp.random(30, 20, density=0.2, random_state=0))
        >>> train, test = data.split(random_state=0)
        >>> model = hx.Quorvane(no_components=4, random_state=0)
        >>> model.fit(train, epochs=4, validation=test, patience=2) is model
        True
        >>> len(model.history_) >= 1
        True
        """
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=False)

    def fit_partial(self, interactions: Any, user_features: Any = None, item_features: Any = None,
                    sample_weight: Any = None, epochs: int = 1, num_threads: int = 1, validation: Any = None,
                    patience: int | None = None, progress: bool = False) -> "Quorvane":
        """Continue training from the current state (fits from scratch when not fitted yet).

        The arguments are those of :meth:`fit`; the interactions must have the fitted shape
        and labels. Settings changed on the object since the first fit are not applied.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(X, epochs=1)
        >>> model.fit_partial(X, epochs=2).epochs_
        3
        """
        continuing = getattr(self, "_fitted", False)
        return self._fit(interactions, user_features, item_features, sample_weight, epochs, num_threads,
                         validation, patience, progress, continuing=continuing)

    def _fit(self, interactions, user_features, item_features, sample_weight, epochs, num_threads, validation,
             patience, progress, continuing: bool) -> "Quorvane":
        # every check runs before any state changes, so a refused call leaves the model as it was
        s = self._fitted_settings if continuing else self._settings()
        epochs, nt, patience, progress = self._check_loop_args(epochs, num_threads, validation, patience, progress)
        matrix, data = self._training_matrix(interactions, continuing)
        ufm, ifm = self._features_for(data, user_features, item_features, matrix.shape, s["identity_features"],
                                      continuing)
        weights = self._weights(sample_weight, interactions, matrix, s["loss"])
        valid = self._validation_matrix(validation, matrix, data, continuing)

        if not continuing:
            self._seeded = self.random_state is not None
            self.user_feature_matrix_, self.item_feature_matrix_ = ufm, ifm
            self._start(s, matrix, data, lambda rng: self._init_arrays(s, ufm.shape[1], ifm.shape[1], rng))
        else:
            if ufm is not self.user_feature_matrix_ or ifm is not self.item_feature_matrix_:
                self.user_feature_matrix_, self.item_feature_matrix_ = ufm, ifm
                self._bind()
            self._add_seen(matrix)

        run_epoch = self._epoch_runner(s, matrix, weights, nt)

        def run():
            run_epoch()
            if not self._finite_parameters():
                warnings.warn(f"Quorvane training diverged in epoch {self.epochs_ + 1} (non-finite parameters); "
                              f"lower learning_rate (now {s['learning_rate']}) or scale the feature weights",
                              RuntimeWarning, stacklevel=4)

        self._run_epochs(epochs, run, valid, self.train_matrix_, patience, progress, nt)
        return self

    @staticmethod
    def _weights(sample_weight, interactions, matrix: sp.csr_matrix, loss: str):
        if sample_weight is None:
            return None
        if loss != "warp":
            raise ValueError("sample_weight is only used by loss='warp'; warp-kos weighs every user equally")
        if sp.issparse(sample_weight):
            w = to_csr32(sample_weight, "sample_weight")
            if w.shape != matrix.shape:
                raise ValueError(f"sample_weight must have the shape of interactions {matrix.shape}, got {w.shape}")
            # the stored weight of every positive interaction, by position (a stored 0 is a weight)
            n_cols = np.int64(matrix.shape[1])
            keys = np.repeat(np.arange(matrix.shape[0], dtype=np.int64), np.diff(matrix.indptr)) * n_cols \
                + matrix.indices
            w_keys = np.repeat(np.arange(w.shape[0], dtype=np.int64), np.diff(w.indptr)) * n_cols + w.indices
            pos = np.minimum(np.searchsorted(w_keys, keys), max(len(w_keys) - 1, 0))
            if len(keys) and (len(w_keys) == 0 or not np.array_equal(w_keys[pos], keys)):
                raise ValueError("sample_weight must have a stored weight for every positive interaction")
            return np.ascontiguousarray(w.data[pos], np.float32)
        w = np.asarray(sample_weight, dtype=np.float64)
        if w.ndim != 1 or len(w) != matrix.nnz:
            raise ValueError(f"sample_weight must be a sparse matrix or a 1-D array with one weight per positive "
                             f"interaction ({matrix.nnz}), got shape {w.shape}")
        if not np.all(np.isfinite(w)) or np.any(w < 0):
            raise ValueError("sample_weight must hold finite, non-negative weights")
        return w.astype(np.float32)

    def _epoch_runner(self, s: dict, matrix: sp.csr_matrix, weights, num_threads: int):
        """A function that runs one epoch; everything it passes is built here, once."""
        rec = self._record
        users_rec, items_rec = self._user_features_rec, self._item_features_rec
        data_rec = _kern_types.CSRMatrix(matrix)
        rng = self._rng
        kernel_rng = RandintAdapter(rng) if isinstance(rng, np.random.Generator) else rng
        seeded = self._seeded
        lr, ia, ua = s["learning_rate"], s["item_alpha"], s["user_alpha"]
        if s["loss"] == "warp":
            counts = np.diff(matrix.indptr)
            user_ids = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), counts)
            item_ids = np.ascontiguousarray(matrix.indices, np.int32)
            y = np.ascontiguousarray(matrix.data, np.float32)
            w = y if weights is None else weights
            n_examples = len(y)

            def run():
                order = rng.permutation(n_examples).astype(np.int32)
                if seeded:
                    seed_c_rand(draw_uint32(rng))
                _kern_fit_warp.fit_warp(items_rec, users_rec, data_rec, user_ids, item_ids, y, w, order, rec, lr,
                                        ia, ua, 1, kernel_rng)
        else:
            # each user once per positive interaction, so that an epoch makes as many
            # updates as a WARP epoch and active users are visited as often as their data
            user_ids = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), np.diff(matrix.indptr))
            # no user has more positives to sample than its row holds: a larger n only sizes buffers
            k, n = s["k"], min(s["n"], int(np.diff(matrix.indptr).max()))

            def run():
                order = rng.permutation(len(user_ids)).astype(np.int32)
                if seeded:
                    seed_c_rand(draw_uint32(rng))
                _kern_fit_warp_kos.fit_warp_kos(items_rec, users_rec, data_rec, user_ids, order, rec, lr, ia, ua,
                                                k, n, 1, kernel_rng)
        return run

    # ------------------------------------------------------------------ scoring

    def predict(self, user_ids: Any, item_ids: Any, num_threads: int | None = None) -> np.ndarray:
        """Scores of (user, item) pairs; scalars broadcast against arrays.

        Parameters
        ----------
        user_ids, item_ids : label, row or array-like of them
            The pairs (labels when fitted on labelled data, rows otherwise).
        num_threads : int, optional
            Threads that score the pairs; all cores when None. The scores are the same for
            any value.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> model.predict(0, [1, 2, 3]).shape
        (3,)
        """
        check_num_threads(num_threads)
        users, items = self._pair_rows(user_ids, item_ids)
        return self._pair_scores(users, items, check_num_threads(num_threads, work=len(users)))

    def _pair_scores(self, users: np.ndarray, items: np.ndarray, num_threads: int) -> np.ndarray:
        """float32 scores of (user row, item row) pairs, as the ranking kernels score them."""
        out = np.zeros(len(users), np.float32)
        if len(out):
            _kern_predict.predict_quorvane(self._item_features_rec, self._user_features_rec,
                                           np.ascontiguousarray(users, np.int32), np.ascontiguousarray(items, np.int32),
                                           out, self._record, num_threads)
        return out

    def _finite_parameters(self) -> bool:
        return all(np.isfinite(self._arrays[f]).all() for f in
                   ("user_features", "user_biases", "item_features", "item_biases"))

    def _representations(self, side: str, rows: np.ndarray) -> np.ndarray:
        rec = self._record
        if side == "user":
            return representations(self.user_feature_matrix_, self._arrays["user_features"],
                                   self._arrays["user_biases"], rec.user_scale, rows)
        return representations(self.item_feature_matrix_, self._arrays["item_features"],
                               self._arrays["item_biases"], rec.item_scale, rows)

    def user_representations(self) -> tuple[np.ndarray, np.ndarray]:
        """(biases, embeddings) of every user: the sums over the user's features.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> [a.shape for a in model.user_representations()]
        [(20,), (20, 4)]
        """
        self._check_fitted()
        r = self._representations("user", np.arange(self.n_users_, dtype=np.int32))
        return r[:, -1].copy(), np.ascontiguousarray(r[:, :-1])

    def item_representations(self) -> tuple[np.ndarray, np.ndarray]:
        """(biases, embeddings) of every item: the sums over the item's features."""
        self._check_fitted()
        r = self._representations("item", np.arange(self.n_items_, dtype=np.int32))
        return r[:, -1].copy(), np.ascontiguousarray(r[:, :-1])

    def _recommend_rows(self, user_rows: np.ndarray, k: int, exclude: sp.csr_matrix | None,
                        num_threads: int) -> tuple[np.ndarray, np.ndarray]:
        ex = _kern_types.CSRMatrix(exclude) if exclude is not None else None
        return topk_quorvane(self._record, self._user_features_rec, self._item_features_rec,
                             np.ascontiguousarray(user_rows, np.int32), ex, k, num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        ranks = np.zeros(test.nnz, np.float32)
        _kern_predict.predict_ranks(self._item_features_rec, self._user_features_rec, _kern_types.CSRMatrix(test),
                                    _kern_types.CSRMatrix(train), ranks, self._record, num_threads)
        return ranks

    def similar_items(self, item_ids: Any, k: int = 10) -> tuple[np.ndarray, np.ndarray]:
        """The k items most similar to each given item, by cosine of item embeddings.

        Returns
        -------
        items, similarities : ndarray of shape (n, min(k, n_items))
            Best first (ties by lower item row), the item itself left out.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> model.similar_items([0], k=3)[0].shape
        (1, 3)
        """
        k = check_positive_int(k, "k")
        rows = self._item_rows(item_ids)
        _, emb = self.item_representations()
        return self._item_output_pair(*cosine_topk(emb, rows, min(k, self.n_items_)))

    def _item_output_pair(self, items, scores):
        return self._item_output(items), scores

    # ------------------------------------------------------------------ persistence

    def save(self, file: Any) -> None:
        """Save to a ``.npz`` file (a path or a binary file object).

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=1)
        >>> buf = io.BytesIO(); model.save(buf); _ = buf.seek(0)
        >>> loaded = hx.Quorvane.load(buf)
        >>> bool((loaded.predict(0, [1, 2]) == model.predict(0, [1, 2])).all())
        True
        """
        self._check_fitted()
        self._save(file, {"seeded": self._seeded},
                   {"user_feature_matrix": self.user_feature_matrix_,
                    "item_feature_matrix": self.item_feature_matrix_})

    def _load_arrays(self, settings: dict, archive: _persist.ModelFile, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        d = self._fitted_settings["no_components"]
        ufm = archive.csr("user_feature_matrix", n_users)
        ifm = archive.csr("item_feature_matrix", n_items)
        train = archive.csr("train_matrix", n_users, n_items)
        params = {}
        for f in ARRAY_FIELDS:
            n_rows = (ufm if f.startswith("user") else ifm).shape[1]
            params[f] = self._file_array(archive, f, (n_rows,) if "bias" in f else (n_rows, d))
        if not isinstance(settings["seeded"], bool):
            raise ValueError(f"setting 'seeded' must be true or false, got {settings['seeded']!r}")
        self.user_feature_matrix_, self.item_feature_matrix_ = ufm, ifm
        self._seeded = settings["seeded"]
        return train, params


def cosine_topk(embeddings: np.ndarray, rows: np.ndarray, k: int) -> tuple[np.ndarray, np.ndarray]:
    """Top-k cosine neighbours of the given rows among all rows, the row itself excluded."""
    norms = np.linalg.norm(embeddings, axis=1)
    unit = embeddings / np.where(norms > 0, norms, 1.0)[:, None]
    n = len(embeddings)
    items = np.empty((len(rows), k), np.int32)
    scores = np.empty((len(rows), k), np.float32)
    step = block_rows(n)
    for start in range(0, len(rows), step):
        block_rows_ = rows[start:start + step]
        sims = unit[block_rows_] @ unit.T
        self_ex = sp.csr_matrix((np.ones(len(block_rows_), np.float32), block_rows_.astype(np.int32),
                                 np.arange(len(block_rows_) + 1, dtype=np.int32)), shape=(len(block_rows_), n))
        items[start:start + step], scores[start:start + step] = select_topk(
            sims, k, self_ex, np.arange(len(block_rows_)))
    return items, scores
