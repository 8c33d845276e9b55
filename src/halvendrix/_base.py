"""What both model families share: random state handling, label maps, the recommend
front end, the epoch loop with validation, early stopping and progress bars."""

from __future__ import annotations

import ctypes
import numbers
import time
from typing import Any, Callable, Self

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._data import (Interactions, LabelMap, as_matrix, check_num_threads, check_positive_int, check_rows,
                    item_display, positives)
from ._evaluate import evaluate
from .models.quorvane.Tesslemark import _kern_fit_warp

# ----------------------------------------------------------------------------- random state


class RandintAdapter:
    """Gives a NumPy Generator the ``randint`` method the factorization epochs call."""

    def __init__(self, generator: np.random.Generator):
        self.generator = generator

    def randint(self, low, high=None, size=None, dtype=np.int64):
        return self.generator.integers(low, high, size=size, dtype=dtype)


def make_rng(random_state: Any, name: str = "random_state"):
    """None -> a fresh, unseeded Generator; int -> Generator seeded with it; a Generator or
    RandomState is used as given (and advanced)."""
    if random_state is None:
        return np.random.default_rng()
    if isinstance(random_state, (np.random.Generator, np.random.RandomState)):
        return random_state
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, (bool, np.bool_)):
        if random_state < 0:
            raise ValueError(f"{name} must be a non-negative integer, got {random_state}")
        return np.random.default_rng(int(random_state))
    raise TypeError(f"{name} must be None, an int, a numpy.random.Generator or a numpy.random.RandomState, "
                    f"got {type(random_state).__name__}")


def draw_uint32(rng) -> int:
    if isinstance(rng, np.random.Generator):
        return int(rng.integers(0, 2**32, dtype=np.uint32))
    return int(rng.randint(0, 2**32, dtype=np.uint32))


def rng_state(rng) -> dict | None:
    """JSON-ready state of the model's generator, for saving (None when not restorable)."""
    bit_generator = rng.bit_generator if isinstance(rng, np.random.Generator) else None
    if isinstance(rng, np.random.RandomState):
        state = rng.get_state(legacy=False)
        return {"kind": "RandomState", "key": state["state"]["key"].tolist(), "pos": int(state["state"]["pos"]),
                "has_gauss": int(state["has_gauss"]), "gauss": float(state["gauss"])}
    if bit_generator is not None and bit_generator.state.get("bit_generator") == "PCG64":
        return {"kind": "PCG64", "state": bit_generator.state}
    return None


def rng_from_state(state: dict | None):
    if not state:
        return np.random.default_rng()
    if state.get("kind") == "RandomState":
        rs = np.random.RandomState()
        rs.set_state({"bit_generator": "MT19937",
                      "state": {"key": np.asarray(state["key"], np.uint32), "pos": int(state["pos"])},
                      "has_gauss": int(state["has_gauss"]), "gauss": float(state["gauss"])})
        return rs
    if state.get("kind") == "PCG64":
        bg = np.random.PCG64()
        bg.state = state["state"]
        return np.random.Generator(bg)
    raise ValueError(f"unknown random generator state {state.get('kind')!r}")


# The C library generator the factorization epochs draw from, reached through the
# extension module's own symbol scope so it is the same C library the kernels link.
_libc = ctypes.CDLL(_kern_fit_warp.__file__)
_libc.srand.argtypes = [ctypes.c_uint]
_libc.srand.restype = None


def seed_c_rand(seed: int) -> None:
    """Seed the process-wide C library generator (``srand``)."""
    _libc.srand(seed)


# ----------------------------------------------------------------------------- models


class ModelBase:
    """Label handling, recommend, evaluation hooks and the epoch loop of both families."""

    _kind = "model"
    _params: tuple[str, ...] = ()

    def get_params(self) -> dict:
        """The constructor arguments as a dict (those given or the defaults).

        Examples
        --------
        >>> import halvendrix as hx
        >>> hx.Quorvane(no_components=4).get_params()["no_components"]
        4
        """
        return {name: getattr(self, name) for name in self._params}

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
        return f"{type(self).__name__}({args})"

    # -- fitted-state helpers

    def _start(self, s: dict, matrix: sp.csr_matrix, data: Interactions | None,
               init_arrays: Callable[[Any], dict]) -> None:
        """Fresh state for a first fit: the checked settings, shape and labels of the data,
        parameters from ``init_arrays(rng)`` with the model's generator, no history."""
        rng = make_rng(getattr(self, "random_state", None))   # a model without one draws nothing
        self._fitted_settings = s
        self.n_users_, self.n_items_ = matrix.shape
        self._set_labels(data.user_labels if data is not None else None,
                         data.item_labels if data is not None else None)
        self.item_names_ = data.item_names if data is not None else None
        self._arrays = init_arrays(rng)
        self._rng = rng
        self.train_matrix_ = matrix
        self.history_ = []
        self.epochs_ = 0
        self.best_epoch_ = None
        self._bind()
        self._fitted = True

    def _snapshot(self) -> dict:
        return {f: a.copy() for f, a in self._arrays.items()}

    def _restore(self, arrays: dict) -> None:
        for f, a in arrays.items():
            np.copyto(self._arrays[f], a)  # in place: the native record keeps viewing these arrays

    def _check_fitted(self) -> None:
        if not getattr(self, "_fitted", False):
            raise RuntimeError(f"this {type(self).__name__} is not fitted yet; call fit first")

    def _set_labels(self, user_labels, item_labels) -> None:
        self.user_labels_ = user_labels
        self.item_labels_ = item_labels
        self._user_map = LabelMap(user_labels) if user_labels is not None else None
        self._item_map = LabelMap(item_labels) if item_labels is not None else None

    def _user_rows(self, users: Any) -> np.ndarray:
        """User labels (or rows, without labels) as int32 rows; ValueError for unknown ones."""
        self._check_fitted()
        if self._user_map is None:
            return check_rows(users, self.n_users_, "user_ids")
        return self._user_map.rows(users, "user_ids")

    def _item_rows(self, items: Any) -> np.ndarray:
        self._check_fitted()
        if self._item_map is None:
            return check_rows(items, self.n_items_, "item_ids")
        return self._item_map.rows(items, "item_ids")

    def _pair_rows(self, user_ids: Any, item_ids: Any) -> tuple[np.ndarray, np.ndarray]:
        """The rows of (user, item) pairs as contiguous int32 arrays of one length; a single
        id on either side goes with every id on the other."""
        users = self._user_rows(user_ids)
        items = self._item_rows(item_ids)
        if len(users) != len(items) and len(users) != 1 and len(items) != 1:
            raise ValueError(f"user_ids and item_ids must have the same length (or one of them a single id), got "
                             f"{len(users)} and {len(items)}")
        return tuple(np.ascontiguousarray(a, np.int32) for a in np.broadcast_arrays(users, items))

    def _item_output(self, rows: np.ndarray) -> np.ndarray:
        """Item rows as the user's labels; empty slots (-1) become None."""
        if self.item_labels_ is None:
            return rows
        empty = rows < 0
        if not np.any(empty):
            return self.item_labels_[rows]
        out = self.item_labels_[np.maximum(rows, 0)].astype(object)
        out[empty] = None
        return out

    def describe_items(self, item_ids: Any) -> np.ndarray:
        """What to show a person for items: their names (e.g. film titles) where the data
        the model was fitted on had them, else their labels as text.

        Parameters
        ----------
        item_ids : array-like of labels (rows without labels), any shape
            For instance the items returned by :meth:`recommend` or ``similar_items``;
            their empty slots (None, or -1 without labels) give None.

        Returns
        -------
        ndarray of object (str or None), of the shape of ``item_ids``

        Examples
        --------
        >>> import halvendrix as hx
        >>> data = hx.Interactions.from_records([1, 1, 2], ["a", "b", "a"], item_names={"a": "Alien (1979)"})
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(data, epochs=1)
        >>> model.describe_items([["a", "b"]]).tolist()
        [['Alien (1979)', 'b']]
        """
        self._check_fitted()
        ids = np.asarray(item_ids, dtype=object)
        flat = ids.ravel()
        filled = np.array([x is not None and not (self.item_labels_ is None and x == -1) for x in flat], bool)
        out = np.full(flat.shape, None, dtype=object)
        if filled.any():
            query = np.empty(int(filled.sum()), dtype=object)
            query[:] = flat[filled].tolist()
            if self.item_labels_ is None:
                query = query.astype(np.int64)
            out[filled] = item_display(self.item_names_, self.item_labels_, self._item_rows(query))
        return out.reshape(ids.shape)

    # -- data checks shared by fit and fit_partial

    def _training_matrix(self, interactions: Any, continuing: bool) -> tuple[sp.csr_matrix, Interactions | None]:
        matrix, data = as_matrix(interactions, "interactions")
        matrix = positives(matrix)
        if matrix.nnz == 0:
            raise ValueError("interactions must hold at least one positive interaction, got none")
        if continuing:
            if matrix.shape != (self.n_users_, self.n_items_):
                raise ValueError(f"interactions must have the fitted shape ({self.n_users_}, {self.n_items_}) "
                                 f"to continue training, got {matrix.shape}")
            if data is not None and not self._same_labels(data):
                raise ValueError("interactions must use the labels the model was fitted on to continue training")
        return matrix, data

    def _same_labels(self, data: Interactions) -> bool:
        def same(a, b):
            return (a is None and b is None) or (a is not None and b is not None and np.array_equal(a, b))
        return same(data.user_labels, self.user_labels_) and same(data.item_labels, self.item_labels_)

    def _validation_matrix(self, validation: Any, shape: tuple[int, int], data: Interactions | None):
        if validation is None:
            return None
        matrix, vdata = as_matrix(validation, "validation")
        if matrix.shape != shape:
            raise ValueError(f"validation must have the shape of interactions {shape}, got {matrix.shape}")
        if vdata is not None and data is not None and not (
                np.array_equal(vdata.user_labels, data.user_labels) if vdata.user_labels is not None
                and data.user_labels is not None else vdata.user_labels is data.user_labels):
            raise ValueError("validation must use the same labels as interactions")
        return positives(matrix)

    @staticmethod
    def _check_loop_args(epochs, num_threads, validation, patience, progress):
        epochs = check_positive_int(epochs, "epochs")
        nt = check_positive_int(num_threads, "num_threads")
        if patience is not None:
            patience = check_positive_int(patience, "patience")
            if validation is None:
                raise ValueError("patience needs validation data: pass validation=test interactions")
        return epochs, nt, patience, bool(progress)

    def _add_seen(self, matrix: sp.csr_matrix) -> None:
        """Extend the interactions kept for exclude="train" by those of a further fit call."""
        seen = self.train_matrix_
        if np.array_equal(seen.indptr, matrix.indptr) and np.array_equal(seen.indices, matrix.indices):
            return  # the same interactions again: nothing new to remember
        union = ((seen != 0) + (matrix != 0)).astype(np.float32).tocsr()
        union.sort_indices()
        union.indices = union.indices.astype(np.int32, copy=False)
        union.indptr = union.indptr.astype(np.int32, copy=False)
        self.train_matrix_ = union

    # -- recommend

    def _exclude_matrix(self, exclude: Any) -> sp.csr_matrix | None:
        if exclude is None:
            return None
        if isinstance(exclude, str):
            if exclude != "train":
                raise ValueError(f"exclude must be 'train', None, a sparse matrix or Interactions, got {exclude!r}")
            return self.train_matrix_ if self.train_matrix_.nnz else None
        matrix, _ = as_matrix(exclude, "exclude")
        if matrix.shape != (self.n_users_, self.n_items_):
            raise ValueError(f"exclude must have shape ({self.n_users_}, {self.n_items_}), got {matrix.shape}")
        return matrix if matrix.nnz else None

    def recommend(self, user_ids: Any, k: int = 10, exclude: Any = "train",
                  num_threads: int | None = None) -> tuple[np.ndarray, np.ndarray]:
        """Top-k items for each user.

        Parameters
        ----------
        user_ids : label, row or array-like of them
            Users to recommend for (labels when fitted on labelled data, rows otherwise).
        k : int
            Number of items per user.
        exclude : "train", None, sparse matrix or Interactions
            Items never recommended to a user: the training interactions by default.
        num_threads : int, optional
            Threads that score the catalogue; all cores when None. The items and scores are
            the same for any value.

        Returns
        -------
        items, scores : ndarray of shape (n_users, k)
            Items best first (ties by lower item row) and their float32 scores. When fewer
            than k items are left, trailing slots hold -1 (None with labels) and -inf.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> model = hx.Quorvane(no_components=4, random_state=0).fit(sp.random(20, 10, density=0.3,
        ...                                                                     random_state=0), epochs=2)
        >>> items, scores = model.recommend([0, 1], k=3)
        >>> items.shape, scores.dtype
        ((2, 3), dtype('float32'))
        """
        k = check_positive_int(k, "k")
        nt = check_num_threads(num_threads)
        rows = self._user_rows(user_ids)
        exclude_m = self._exclude_matrix(exclude)
        items, scores = self._recommend_rows(rows, k, exclude_m, nt)
        return self._item_output(items), scores

    # -- epoch loop

    def _run_epochs(self, epochs: int, run_epoch, validation: sp.csr_matrix | None, train: sp.csr_matrix,
                    patience: int | None, progress: bool, num_threads: int) -> None:
        """Call ``run_epoch()`` ``epochs`` times, recording history, validating, stopping early
        and restoring the best epoch's parameters when ``patience`` is set."""
        from tqdm.auto import tqdm

        best_value, best_epoch, best_arrays, waited = -np.inf, None, None, 0
        bar = tqdm(total=epochs, desc=type(self).__name__, unit="epoch", disable=not progress, leave=True)
        try:
            for _ in range(epochs):
                start = time.perf_counter()
                run_epoch()
                seconds = time.perf_counter() - start
                self.epochs_ += 1
                record = {"epoch": self.epochs_, "seconds": seconds}
                if validation is not None:
                    metrics = evaluate(self, validation, train=train, k=10, num_threads=num_threads)
                    record.update(metrics)
                    value = metrics["precision@10"]
                    if value > best_value:
                        best_value, best_epoch, waited = value, self.epochs_, 0
                        if patience is not None:
                            best_arrays = self._snapshot()
                    else:
                        waited += 1
                    bar.set_postfix({"precision@10": f"{value:.4f}", "auc": f"{metrics['auc']:.4f}",
                                     "best epoch": best_epoch}, refresh=False)
                self.history_.append(record)
                bar.update(1)
                if patience is not None and waited >= patience:
                    bar.set_description(f"{type(self).__name__} stopped early, kept epoch {best_epoch}")
                    break
        finally:
            bar.close()
        if validation is not None:
            self.best_epoch_ = best_epoch
        if best_arrays is not None and best_epoch != self.epochs_:
            self._restore(best_arrays)

    # -- persistence

    def _save(self, file: Any, extra_settings: dict, matrices: dict[str, sp.csr_matrix]) -> None:
        """Write the parameters, the given matrices, the training matrix and the labels, with
        the settings, history and generator state (``extra_settings`` before the latter)."""
        self._check_fitted()
        params = self.get_params()
        if "random_state" in params:
            params["random_state"] = self.random_state if isinstance(self.random_state, int) else None
        settings = {"params": params, "fitted_settings": self._fitted_settings, "n_users": self.n_users_,
                    "n_items": self.n_items_, "epochs": self.epochs_, "best_epoch": self.best_epoch_,
                    "history": self.history_, **extra_settings, "rng": rng_state(self._rng)}
        arrays = dict(self._arrays)
        for name, matrix in matrices.items():
            arrays.update(_persist.csr_arrays(name, matrix))
        arrays.update(_persist.csr_arrays("train_matrix", self.train_matrix_))
        arrays["user_labels"] = _persist.labels_for_file(self.user_labels_, "user")
        arrays["item_labels"] = _persist.labels_for_file(self.item_labels_, "item")
        arrays.update(_persist.names_arrays("item_names", self.item_names_))
        _persist.save(file, self._kind, settings, arrays)

    @classmethod
    def load(cls, file: Any) -> Self:
        """Load a model saved with :meth:`save`; ValueError for a file of any other model class.

        Examples
        --------
        >>> import io, scipy.sparse as sp, halvendrix as hx
        >>> tower = hx.TwoTower(embedding_dim=2, hidden_dim=2, output_dim=2, random_state=0)
        >>> buf = io.BytesIO(); tower.fit(sp.eye(4, format="csr"), epochs=1).save(buf); _ = buf.seek(0)
        >>> hx.TwoTower.load(buf).epochs_
        1
        """
        kind, settings, arrays = _persist.read(file)
        if kind != cls._kind:
            raise ValueError(f"model file {_persist._describe(file)} holds a {kind}, not a {cls._kind}")
        return cls._from_file(file, settings, arrays)

    @classmethod
    def _from_file(cls, file: Any, settings: dict, arrays: dict) -> Self:
        def build():
            model = cls(**settings["params"])
            s = settings["fitted_settings"]
            n_users, n_items = int(settings["n_users"]), int(settings["n_items"])
            train, params = model._load_arrays(settings, arrays, n_users, n_items)
            labels = [arrays.get("user_labels"), arrays.get("item_labels")]
            for lab, n, what in ((labels[0], n_users, "user"), (labels[1], n_items, "item")):
                if lab is not None and lab.shape != (n,):
                    raise ValueError(f"{what} labels have shape {lab.shape}, expected ({n},)")
            model._fitted_settings = s
            model.n_users_, model.n_items_ = n_users, n_items
            model._set_labels(*labels)
            model.item_names_ = _persist.names_from(arrays, "item_names", n_items)
            model.train_matrix_ = train
            model._arrays = params
            model.history_ = list(settings["history"])
            model.epochs_ = int(settings["epochs"])
            model.best_epoch_ = settings["best_epoch"]
            model._rng = rng_from_state(settings["rng"])
            model._bind()
            model._fitted = True
            return model

        return _persist.build_checked(file, build)

    def _load_arrays(self, settings: dict, arrays: dict, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        """Check a file's matrices and parameter arrays against its sizes; keep the model's
        own extra state; return the training matrix and the parameters."""
        raise NotImplementedError

    @staticmethod
    def _file_array(arrays: dict, name: str, shape: tuple[int, ...]) -> np.ndarray:
        """A parameter array read from a file, as a private contiguous float32 copy."""
        a = arrays[name]
        if a.dtype != np.float32 or a.shape != shape:
            raise ValueError(f"array {name!r} has {a.dtype} {a.shape}, expected float32 {shape}")
        return np.ascontiguousarray(a).copy()
