"""What both model families share: random state handling, label maps, the recommend
front end, the epoch loop with validation, early stopping and progress bars."""

from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import numbers
import os
import secrets
import threading
import time
from typing import Any, Callable, Iterator, Self

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._data import (Interactions, LabelMap, _kind_class, as_matrix, check_num_threads, check_positive_int, check_rows,
                    item_display, positives)
from ._evaluate import per_user_metrics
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


_BIT_GENERATORS = ("PCG64", "PCG64DXSM", "MT19937", "Philox", "SFC64")


def _encode(value: Any) -> Any:
    """A bit generator state as JSON: arrays become {"dtype", "values"}."""
    if isinstance(value, dict):
        return {k: _encode(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return {"__array__": value.dtype.str, "values": value.tolist()}
    if isinstance(value, np.generic):
        return value.item()
    return value


def _decode(value: Any) -> Any:
    if isinstance(value, dict):
        if "__array__" in value:
            dtype = np.dtype(value["__array__"])
            if dtype.kind not in "iu":
                raise ValueError(f"generator state array of dtype {dtype}")
            return np.array(value["values"], dtype)
        return {k: _decode(v) for k, v in value.items()}
    return value


def rng_state(rng) -> dict:
    """JSON-ready state of the model's generator (any of NumPy's bit generators, under a
    Generator or a RandomState); ValueError for one that could not be restored."""
    bit_generator = rng.bit_generator if isinstance(rng, np.random.Generator) else rng._bit_generator
    state = rng.get_state(legacy=False) if isinstance(rng, np.random.RandomState) else bit_generator.state
    name = state.get("bit_generator")
    if name not in _BIT_GENERATORS or type(bit_generator).__name__ != name:
        raise ValueError(f"the model's random generator uses a {type(bit_generator).__name__} bit generator, "
                         f"whose state cannot be saved; use one of {', '.join(_BIT_GENERATORS)}")
    kind = "RandomState" if isinstance(rng, np.random.RandomState) else "Generator"
    return {"kind": kind, "state": _encode(state)}


def rng_from_state(state: dict | None):
    """The generator ``rng_state`` described (files of earlier versions: PCG64 or the
    legacy MT19937 RandomState; None means a fresh generator)."""
    if not state:
        return np.random.default_rng()
    if not isinstance(state, dict):
        raise ValueError("the random generator state is not a record")
    kind = state.get("kind")
    if kind == "RandomState" and "key" in state:  # earlier files: MT19937 key and position
        state = {"kind": "RandomState", "state": {
            "bit_generator": "MT19937", "state": {"key": np.asarray(state["key"], np.uint32), "pos": int(state["pos"])},
            "has_gauss": int(state["has_gauss"]), "gauss": float(state["gauss"])}}
    elif kind == "PCG64":
        state = {"kind": "Generator", "state": state["state"]}
    if state.get("kind") not in ("Generator", "RandomState") or not isinstance(state.get("state"), dict):
        raise ValueError(f"unknown random generator state {kind!r}")
    decoded = _decode(state["state"])
    name = decoded.get("bit_generator")
    if name not in _BIT_GENERATORS:
        raise ValueError(f"unknown bit generator {name!r}")
    bg = getattr(np.random, name)()
    if state["kind"] == "RandomState":
        rs = np.random.RandomState(bg)
        rs.set_state(decoded)
        return rs
    bg.state = decoded
    return np.random.Generator(bg)


# The C library generator the factorization epochs draw from, reached through the
# extension module's own symbol scope so it is the same C library the kernels link.
_libc = ctypes.CDLL(_kern_fit_warp.__file__)
_libc.srand.argtypes = [ctypes.c_uint]
_libc.srand.restype = None


def seed_c_rand(seed: int) -> None:
    """Seed the process-wide C library generator (``srand``)."""
    _libc.srand(seed)


def broadcast_pairs(users: np.ndarray, items: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """User and item rows of pairs as contiguous int32 arrays of one length; a single row on
    either side goes with every row on the other."""
    if len(users) != len(items) and len(users) != 1 and len(items) != 1:
        raise ValueError(f"user_ids and item_ids must have the same length (or one of them a single id), got "
                         f"{len(users)} and {len(items)}")
    return tuple(np.ascontiguousarray(a, np.int32) for a in np.broadcast_arrays(users, items))


# ----------------------------------------------------------------------------- training calls

# The models a fit or fit_partial call is training: id(model) -> (thread ident, why its
# epochs write the parameters without the interpreter lock, or None when they hold it).
_training_calls: dict[int, tuple[int, str | None]] = {}
_training_calls_lock = threading.Lock()


# ----------------------------------------------------------------------------- models


def _same(a, b, unlabelled: bool) -> bool:
    """Labels that agree: equal arrays of one type, or ``unlabelled`` (rows by position)."""
    if unlabelled:
        return True
    if a is None or b is None or len(a) != len(b) or _kind_class(a) != _kind_class(b):
        return False
    if a.dtype != object and b.dtype != object:
        return bool(np.array_equal(a, b))
    return all(x == y and type(x) is type(y) for x, y in zip(a.tolist(), b.tolist()))


# ----------------------------------------------------------------------------- epoch loop helpers

# Users a validation is evaluated on by default: above this many users with validation
# interactions, a fixed random sample of them.
VALIDATION_USERS = 10_000
# Wall time a block of an epoch aims at: progress moves and Ctrl-C is taken this often.
BLOCK_SECONDS = 0.25
# Examples of an epoch's first block, and the fewest of any block.
FIRST_BLOCK = 2048


@dataclasses.dataclass(frozen=True)
class LoopOptions:
    """What a fit call asks of its epoch loop beyond the epochs themselves."""
    checkpoint: str | None = None
    checkpoint_every: int = 1
    validation_users: int | None = VALIDATION_USERS
    validation_auc: bool = False


def check_flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {value!r}")
    return bool(value)


def check_checkpoint_path(checkpoint: Any) -> str | None:
    """A checkpoint path as a str, after the checks that need no reading: a path (not a
    file object: a checkpoint is replaced whole after each epoch), not a folder, in a
    folder that exists."""
    if checkpoint is None:
        return None
    if not isinstance(checkpoint, (str, os.PathLike)):
        raise TypeError(f"checkpoint must be a path (str or os.PathLike), got {type(checkpoint).__name__}")
    path = os.fsdecode(os.fspath(checkpoint))
    if not path:
        raise ValueError("checkpoint must be a path, got an empty string")
    if os.path.isdir(path):
        raise ValueError(f"checkpoint {path!r} is a folder; give the path of a model file")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise ValueError(f"checkpoint {path!r}: the folder {folder!r} does not exist")
    return path


def validation_sample(validation: sp.csr_matrix | None, users: int | None) -> sp.csr_matrix | None:
    """The validation interactions of at most ``users`` users (None: all), chosen at random
    once with a fixed seed, so every epoch (and every call on the same validation data) is
    judged on the same users; the model's own generator is not drawn from."""
    if validation is None:
        return None
    rows = np.flatnonzero(np.diff(validation.indptr) > 0)
    if users is None or len(rows) <= users:
        return validation
    keep = np.zeros(validation.shape[0], bool)
    keep[np.random.default_rng(0).choice(rows, size=users, replace=False)] = True
    sample = sp.diags(keep.astype(np.float32), format="csr") @ validation
    sample.eliminate_zeros()
    sample.sort_indices()
    sample.indices = sample.indices.astype(np.int32, copy=False)
    sample.indptr = sample.indptr.astype(np.int32, copy=False)
    return sample


def generator_state(rng) -> Any:
    """A copy of a NumPy generator's state (Generator or RandomState), for set_generator_state."""
    if isinstance(rng, np.random.Generator):
        return rng.bit_generator.state
    return rng.get_state(legacy=False)


def set_generator_state(rng, state: Any) -> None:
    """Put the generator back where generator_state found it (the same object: a generator
    the user gave as random_state is rewound, not replaced)."""
    if isinstance(rng, np.random.Generator):
        rng.bit_generator.state = state
    else:
        rng.set_state(state)


def run_in_blocks(n_examples: int, train_range: Callable[[int, int], None],
                  report: Callable[[int, int], None]) -> None:
    """Train examples 0 .. n_examples-1 as ``train_range(start, stop)`` over consecutive
    blocks sized to take about BLOCK_SECONDS each, calling ``report(stop, n_examples)``
    after every block. How the epoch is cut changes nothing it computes when the ranges
    continue one another exactly (as the one-thread range kernels do)."""
    first = FIRST_BLOCK
    start, size = 0, max(1, min(first, n_examples))
    while start < n_examples:
        stop = min(n_examples, start + size)
        began = time.perf_counter()
        train_range(start, stop)
        took = time.perf_counter() - began
        start = stop
        report(stop, n_examples)
        # aim the next block at BLOCK_SECONDS, growing at most 8 times at once
        size = max(first, min(8 * size, int(size * BLOCK_SECONDS / max(took, 1e-6))))


class EpochProgress:
    """The progress bar of a fit call (tqdm; nothing shown when disabled): examples (or the
    ``unit`` the runner counts) of all its epochs once the epoch runner reports them
    (examples/s, time left), epochs otherwise; the epoch, its validation metrics and the
    best epoch as the postfix."""

    def __init__(self, name: str, epochs: int, enabled: bool, unit: str = " examples"):
        from tqdm.auto import tqdm

        self.name, self.epochs, self.enabled, self.unit = name, epochs, enabled, unit
        self.per_epoch = None     # examples per epoch, once reported
        self.epoch = 0            # epochs of this call finished
        self.done = 0             # examples of the current epoch shown
        self.postfix: dict = {}
        self.bar = tqdm(total=epochs, desc=name, unit="epoch", disable=not enabled, leave=True) if enabled else None

    def start_epoch(self, n: int) -> None:
        self.epoch, self.done = n, 0
        if self.bar is not None:
            self.bar.set_description(f"{self.name} epoch {n + 1}/{self.epochs}", refresh=False)

    def update(self, done: int, total: int) -> None:
        """``done`` of the ``total`` examples of the current epoch are trained."""
        if self.bar is None:
            return
        if self.per_epoch is None and total > 0:
            self.per_epoch = total
            self.bar.unit, self.bar.unit_scale = self.unit, True
            self.bar.total = self.epochs * total
            self.bar.n = self.bar.last_print_n = self.epoch * total
        if self.per_epoch == total:
            self.bar.update(done - self.done)
            self.done = done

    def end_epoch(self, record: dict, best_epoch: int | None) -> None:
        if self.bar is None:
            return
        if self.per_epoch is None:
            self.bar.update(1)
        else:
            self.update(self.per_epoch, self.per_epoch)
        if "precision@10" in record:
            self.postfix = {"precision@10": f"{record['precision@10']:.4f}"}
            if "auc" in record:
                self.postfix["auc"] = f"{record['auc']:.4f}"
            self.postfix["best epoch"] = best_epoch
            self.bar.set_postfix(self.postfix, refresh=False)

    def stopped_early(self, best_epoch: int | None) -> None:
        if self.bar is not None:
            self.bar.set_description(f"{self.name} epoch {self.epoch + 1}/{self.epochs} stopped early, kept epoch "
                                     f"{best_epoch}")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


class ModelBase:
    """Label handling, recommend, evaluation hooks and the epoch loop of both families."""

    _kind = "model"
    _params: tuple[str, ...] = ()
    # settings added after files were first written, with the value those files' models had
    _later_settings: dict[str, Any] = {}
    # what the epoch runner's reports count, as the progress bar names it
    _progress_unit = " examples"

    def get_params(self, deep: bool = True) -> dict:
        """The constructor arguments as a dict (those given or the defaults).

        ``deep`` is accepted for scikit-learn's tools (``clone``, grid search); a model holds
        no other estimator, so it changes nothing.

        Examples
        --------
        >>> import halvendrix as hx
        >>> hx.Quorvane(no_components=4).get_params()["no_components"]
        4
        """
        return {name: getattr(self, name) for name in self._params}

    def set_params(self, **params: Any) -> Self:
        """Set constructor arguments; returns the model.

        As with scikit-learn estimators, values are stored as given and checked by the next
        ``fit``; a fitted model keeps the settings it was fitted with (``fit_partial``
        continues with them) until ``fit`` starts it again. An unknown name is refused
        before anything is set.

        Examples
        --------
        >>> import halvendrix as hx
        >>> model = hx.Quorvane().set_params(no_components=8, loss="warp-kos")
        >>> model.no_components, model.loss
        (8, 'warp-kos')
        """
        unknown = sorted(set(params) - set(self._params))
        if unknown:
            valid = ", ".join(self._params) or "none"
            raise ValueError(f"{type(self).__name__} has no setting {unknown[0]!r} (its settings: {valid})")
        for name, value in params.items():
            setattr(self, name, value)
        return self

    def __sklearn_tags__(self) -> Any:
        """How scikit-learn's tools (1.6 and later; only they call this) see a model: an
        estimator of no particular kind, fitted on a sparse matrix without a target."""
        from sklearn.utils import InputTags, Tags, TargetTags
        return Tags(estimator_type=None, target_tags=TargetTags(required=False), input_tags=InputTags(sparse=True))

    def __repr__(self) -> str:
        args = ", ".join(f"{k}={v!r}" for k, v in self.get_params().items())
        return f"{type(self).__name__}({args})"

    # -- fitted-state helpers

    def _changed(self) -> None:
        """Count a change of the parameters or the catalogue: an item index built before
        it is checked again before it serves."""
        self._version = getattr(self, "_version", 0) + 1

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
        self._lineage = secrets.token_hex(16)   # names this model in its checkpoints
        self._bind()
        self._changed()
        self._fitted = True

    def _snapshot(self) -> dict:
        return {f: a.copy() for f, a in self._arrays.items()}

    def _restore(self, arrays: dict) -> None:
        for f, a in arrays.items():
            np.copyto(self._arrays[f], a)  # in place: the native record keeps viewing these arrays
        self._changed()

    def _check_fitted(self) -> None:
        if not getattr(self, "_fitted", False):
            raise RuntimeError(f"this {type(self).__name__} is not fitted yet; call fit first")
        call = _training_calls.get(id(self))
        if call is not None and call[1] and call[0] != threading.get_ident():
            # threads of a parallel epoch write the parameters while the lock is released
            raise RuntimeError(f"this {type(self).__name__} is being trained with {call[1]} in another "
                               f"thread; use it once fit returns")

    def _refuse_while_training(self, action: str, other_threads_only: bool = False) -> None:
        """RuntimeError when a fit or fit_partial call is training this model (from any
        thread, or from another one only): ``action`` would replace or read the arrays its
        epochs are writing."""
        call = _training_calls.get(id(self))
        if call is not None and not (other_threads_only and call[0] == threading.get_ident()):
            raise RuntimeError(f"this {type(self).__name__} is being trained by a fit or fit_partial call; "
                               f"{action} once that call returns")

    @contextlib.contextmanager
    def _training_call(self, unlocked: str | None) -> Iterator[None]:
        """Marks the model as being trained for the duration of one fit call; a second
        training call on it meanwhile (from any thread) is refused before it changes anything.
        ``unlocked`` says why the epochs write the parameters with the interpreter lock
        released (e.g. "num_threads > 1"), None when they hold it: other threads may then
        not even read the model until the call returns."""
        with _training_calls_lock:
            if id(self) in _training_calls:
                raise RuntimeError(f"this {type(self).__name__} is already being trained by another fit or "
                                   f"fit_partial call; train one model from one call at a time")
            _training_calls[id(self)] = (threading.get_ident(), unlocked)
        try:
            yield
        finally:
            with _training_calls_lock:
                del _training_calls[id(self)]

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
        return broadcast_pairs(self._user_rows(user_ids), self._item_rows(item_ids))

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
        """Whether ``data`` has the model's labels (or, like the model, none)."""
        return all(_same(a, b, a is None and b is None) for a, b in ((data.user_labels, self.user_labels_),
                                                                     (data.item_labels, self.item_labels_)))

    def _validation_matrix(self, validation: Any, matrix: sp.csr_matrix, data: Interactions | None,
                           continuing: bool, growing: bool = False):
        """The validation interactions as positives, checked: the training shape, the same
        labels (matched by label, never by position), at least one positive, and no pair
        the model trains on (it would be ranked against itself). A call that adds users or
        items (``growing``) gives validation over the labels of its interactions, placed
        with them; the caller then checks it against the model's pairs with
        :meth:`_check_held_out`."""
        if validation is None:
            return None
        vmatrix, vdata = as_matrix(validation, "validation")
        if vmatrix.shape != matrix.shape:
            raise ValueError(f"validation must have the shape of interactions {matrix.shape}, got {vmatrix.shape}")
        if vdata is not None:
            users, items = (self.user_labels_, self.item_labels_) if continuing and not growing else (
                (data.user_labels, data.item_labels) if data is not None else (None, None))
            if not (_same(vdata.user_labels, users, vdata.user_labels is None or users is None)
                    and _same(vdata.item_labels, items, vdata.item_labels is None or items is None)):
                raise ValueError("validation must use the labels of interactions (build both with the same "
                                 "Interactions.from_records call and split it)")
        vmatrix = positives(vmatrix)
        if vmatrix.nnz == 0:
            raise ValueError("validation holds no positive interaction, so no epoch could be judged on it")
        self._check_held_out(vmatrix, *((matrix,) if not continuing or growing else (self.train_matrix_, matrix)))
        return vmatrix

    @staticmethod
    def _check_held_out(vmatrix: sp.csr_matrix, *trained: sp.csr_matrix) -> None:
        """Refuse validation pairs among the ``trained`` ones (matrices of its shape)."""
        union = trained[0] != 0
        for m in trained[1:]:
            union = union + (m != 0)
        shared = vmatrix.multiply(union).nnz
        if shared:
            raise ValueError(f"validation shares {shared} (user, item) pairs with the training interactions; "
                             f"hold validation pairs out of training")

    @staticmethod
    def _check_loop_args(epochs, num_threads, validation, patience, progress):
        epochs = check_positive_int(epochs, "epochs")
        nt = check_num_threads(num_threads)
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
        matrix = self._labelled_matrix(exclude, "exclude")
        matrix = positives(matrix)
        return matrix if matrix.nnz else None

    def _labelled_matrix(self, data: Any, name: str) -> sp.csr_matrix:
        """Interactions (matched to the model by label) or a matrix, of the model's shape."""
        matrix, interactions = as_matrix(data, name)
        if interactions is not None and not self._same_labels(interactions):
            raise ValueError(self._other_labels_message(interactions, name))
        if matrix.shape != (self.n_users_, self.n_items_):
            raise ValueError(f"{name} must have shape ({self.n_users_}, {self.n_items_}) like the training data, "
                             f"got {matrix.shape}")
        return matrix

    def _other_labels_message(self, data: Interactions, name: str) -> str:
        """Why ``data`` cannot be read over the model's rows and columns: the users and items it
        holds that the model was not fitted on, or else how its labels differ."""
        parts = []
        for side in ("user", "item"):
            mine, theirs = getattr(self, f"{side}_labels_"), getattr(data, f"{side}_labels")
            if mine is None or theirs is None:
                if (mine is None) != (theirs is None):
                    parts.append(f"{side} labels where the model has {'none' if mine is None else 'labels'}")
                continue
            known = set(mine.tolist()) if _kind_class(mine) == _kind_class(theirs) else set()
            new = [x for x in theirs.tolist() if x not in known]
            if new:
                shown = ", ".join(repr(x) for x in new[:5]) + (", ..." if len(new) > 5 else "")
                parts.append(f"{len(new)} {side}s the model was not fitted on ([{shown}])")
        if any("not fitted on" in p for p in parts):
            return (f"{name} holds {' and '.join(parts)}; {type(self).__name__} scores only the users and items it "
                    f"was fitted on (a split by user or item holds out new ones whole: split by interaction, or "
                    f"use Quorvane, which scores new users and items from their features)")
        if parts:
            return f"{name} has {' and '.join(parts)}"
        return (f"{name} holds the model's users and items in another order or as a part of them; "
                f"give it the labels in the model's order (user_labels_, item_labels_)")

    def recommend(self, user_ids: Any, k: int = 10, exclude: Any = "train",
                  num_threads: int | None = None, *, index: Any = None) -> tuple[np.ndarray, np.ndarray]:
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
        index : ItemIndex, optional
            Serve from an approximate index made by ``build_index`` (see
            ``halvendrix.ItemIndex``) instead of scoring the whole catalogue.

        Returns
        -------
        items, scores : ndarray of shape (n_users, min(k, n_items))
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
        if index is not None:
            from ._index import recommend
            return recommend(self, index, user_ids, k, exclude, num_threads)
        k = check_positive_int(k, "k")
        rows = self._user_rows(user_ids)
        nt = check_num_threads(num_threads, work=len(rows))
        exclude_m = self._exclude_matrix(exclude)
        # no list is longer than the catalogue: a larger k would only add empty slots
        items, scores = self._recommend_rows(rows, min(k, self.n_items_), exclude_m, nt)
        return self._item_output(items), scores

    # -- epoch loop

    def _loop_options(self, checkpoint: Any, checkpoint_every: Any, validation_users: Any,
                      validation_auc: Any) -> "LoopOptions":
        """The checked options of a fit call's epoch loop (nothing is read or written yet)."""
        return LoopOptions(
            checkpoint=check_checkpoint_path(checkpoint),
            checkpoint_every=check_positive_int(checkpoint_every, "checkpoint_every"),
            validation_users=None if validation_users is None else check_positive_int(validation_users,
                                                                                       "validation_users"),
            validation_auc=check_flag(validation_auc, "validation_auc"))

    def _check_checkpoint_target(self, options: "LoopOptions", continuing: bool) -> None:
        """Refuse a checkpoint path that holds anything but an earlier checkpoint of this
        model (the model one fit call started, continued by fit_partial, also after save and
        load), before the call changes anything. A fresh fit starts a new model, so any
        existing file is refused."""
        path = options.checkpoint
        if path is None or not os.path.lexists(path):
            return
        where = repr(path)
        try:
            kind, settings, _ = _persist.read(path)
        except ValueError:
            raise ValueError(f"checkpoint {where} exists and is not a halvendrix model file; it is left as it is: "
                             f"choose another path") from None
        mine = getattr(self, "_lineage", None) if continuing else None
        if kind != self._kind or mine is None or settings.get("lineage") != mine:
            raise ValueError(f"checkpoint {where} holds another model (a {kind} of {settings.get('epochs')} "
                             f"epochs), left as it is; continue that one with hx.load({where}).fit_partial(...), "
                             f"or choose another path")

    def _run_epochs(self, epochs: int, run_epoch, validation: sp.csr_matrix | None, train: sp.csr_matrix,
                    patience: int | None, progress: bool, num_threads: int,
                    options: "LoopOptions | None" = None) -> None:
        """Call ``run_epoch(report)`` ``epochs`` times, recording history, validating, saving
        checkpoints, stopping early and restoring the best epoch's parameters when
        ``patience`` is set.

        ``run_epoch`` may call ``report(done, total)`` between blocks of its work (``done``
        of ``total`` examples); the progress bar moves then, and an interrupt (Ctrl-C) is
        taken there. An epoch, its validation and its history record are applied whole or
        not at all: on any exception (KeyboardInterrupt included) before the record is
        written, the parameters and the random generator return to where they were before
        the epoch, and the exception propagates."""
        options = options or LoopOptions()
        if getattr(self, "_lineage", None) is None:   # a model from a file older than checkpoints
            self._lineage = secrets.token_hex(16)
        sample = validation_sample(validation, options.validation_users)
        best_value, best_epoch, best_arrays, waited = -np.inf, None, None, 0
        backup = {f: np.empty_like(a) for f, a in self._arrays.items()}
        bar = EpochProgress(type(self).__name__, epochs, progress, self._progress_unit)
        try:
            for n in range(epochs):
                for f, a in self._arrays.items():   # before the epoch: an interrupt here changes nothing
                    np.copyto(backup[f], a)
                generator = generator_state(self._rng)
                bar.start_epoch(n)
                epochs_before, history_before, best_before = self.epochs_, len(self.history_), self.best_epoch_
                try:
                    start = time.perf_counter()
                    try:
                        run_epoch(bar.update)
                    finally:
                        self._changed()   # the parameters moved: an item index built before is checked again
                    record = {"epoch": self.epochs_ + 1, "seconds": time.perf_counter() - start}
                    if sample is not None:
                        record.update(self._validation_metrics(sample, train, num_threads, options.validation_auc))
                        value = record["precision@10"]
                        if value > best_value:
                            best_value, best_epoch, waited = value, self.epochs_ + 1, 0
                            if patience is not None:
                                best_arrays = self._snapshot()
                        else:
                            waited += 1
                    self.history_.append(record)
                    self.epochs_ += 1
                    if sample is not None:
                        self.best_epoch_ = best_epoch
                except BaseException:
                    # not a whole epoch: back to the last one (an interrupt, a failed validation, ...)
                    self._restore_whole(backup)
                    set_generator_state(self._rng, generator)
                    del self.history_[history_before:]
                    self.epochs_, self.best_epoch_ = epochs_before, best_before
                    raise
                bar.end_epoch(record, best_epoch)
                stop = patience is not None and waited >= patience
                if stop or n + 1 == epochs:
                    if best_arrays is not None and best_epoch != self.epochs_:
                        self._restore_whole(best_arrays)
                    if stop:
                        bar.stopped_early(best_epoch)
                if options.checkpoint is not None and (stop or n + 1 == epochs or
                                                       (n + 1) % options.checkpoint_every == 0):
                    self.save(options.checkpoint)
                if stop:
                    break
        finally:
            bar.close()

    def _restore_whole(self, arrays: dict) -> None:
        """``_restore``, done again if an interrupt lands part way, so the parameters are
        never left half from one state and half from another."""
        try:
            self._restore(arrays)
        except BaseException:
            self._restore(arrays)
            raise

    def _validation_metrics(self, validation: sp.csr_matrix, train: sp.csr_matrix, num_threads: int,
                            auc: bool) -> dict:
        """Means of the per-user metrics at k = 10 over the validation users (AUC when asked),
        and how many users they are."""
        per = per_user_metrics(self, validation, train, 10, num_threads, auc=auc)
        out = {key: float(np.mean(values, dtype=np.float64)) if values.size else float("nan")
               for key, values in per.items() if key != "user"}
        out["validation_users"] = int(per["user"].size)
        return out

    # -- persistence

    def _save(self, file: Any, extra_settings: dict, matrices: dict[str, sp.csr_matrix]) -> None:
        """Write the parameters, the given matrices, the training matrix and the labels, with
        the settings, history and generator state (``extra_settings`` before the latter)."""
        self._check_fitted()
        # part way through an epoch the arrays belong to no epoch (a fit saves its own checkpoints)
        self._refuse_while_training("save it", other_threads_only=True)
        self._settings()  # settings changed by set_params since fit must still load again
        params = self.get_params()
        if "random_state" in params:
            rs = self.random_state
            params["random_state"] = int(rs) if isinstance(rs, numbers.Integral) and not isinstance(
                rs, (bool, np.bool_)) else None
        settings = {"params": params, "fitted_settings": self._fitted_settings, "n_users": self.n_users_,
                    "n_items": self.n_items_, "epochs": self.epochs_, "best_epoch": self.best_epoch_,
                    "history": self.history_, "lineage": getattr(self, "_lineage", None), **extra_settings,
                    "rng": rng_state(self._rng)}
        arrays = dict(self._arrays)
        for name, matrix in matrices.items():
            arrays.update(_persist.csr_arrays(name, matrix))
        arrays.update(_persist.csr_arrays("train_matrix", self.train_matrix_))
        arrays.update(_persist.labels_for_file(self.user_labels_, "user"))
        arrays.update(_persist.labels_for_file(self.item_labels_, "item"))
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
        kind, settings, archive = _persist.read(file)
        if kind != cls._kind:
            raise ValueError(f"model file {_persist._describe(file)} holds a {kind}, not a {cls._kind}")
        return cls._from_file(file, settings, archive)

    @classmethod
    def _from_file(cls, file: Any, settings: dict, archive: _persist.ModelFile) -> Self:
        def build():
            params = settings["params"]
            if isinstance(params, dict) and isinstance(settings.get("fitted_settings"), dict):
                # files written before a setting existed: it takes the value they trained with
                for key, old in cls._later_settings.items():
                    params.setdefault(key, old)
                    settings["fitted_settings"].setdefault(key, old)
            if not isinstance(params, dict) or not set(params) <= set(cls._params):
                raise ValueError("the constructor settings are not a record of this model's settings")
            model = cls(**params)
            model._settings()  # the constructor's own checks
            fitted = settings["fitted_settings"]
            if not isinstance(fitted, dict):
                raise ValueError("the fitted settings are not a record")
            s = cls(**{**params, **fitted})._settings()
            if s != fitted:
                raise ValueError(f"the fitted settings {fitted} are not valid settings of this model")
            n_users = check_positive_int(settings["n_users"], "n_users", minimum=0)
            n_items = check_positive_int(settings["n_items"], "n_items", minimum=0)
            epochs = check_positive_int(settings["epochs"], "epochs", minimum=0)
            best = settings["best_epoch"]
            if best is not None and not 1 <= check_positive_int(best, "best_epoch") <= epochs:
                raise ValueError(f"best_epoch {best} is not one of the {epochs} epochs")
            history = settings["history"]
            if not isinstance(history, list) or not all(isinstance(h, dict) for h in history):
                raise ValueError("the history is not a list of records")
            model._fitted_settings = s
            train, params_ = model._load_arrays(settings, archive, n_users, n_items)
            labels = [archive.labels("user", n_users), archive.labels("item", n_items)]
            model.n_users_, model.n_items_ = n_users, n_items
            model._set_labels(*labels)
            model.item_names_ = _persist.names_from(archive, "item_names", n_items)
            archive.check_all_read()
            model.train_matrix_ = train
            model._arrays = params_
            model.history_ = list(history)
            model.epochs_ = epochs
            model.best_epoch_ = best
            model._rng = rng_from_state(settings["rng"])
            lineage = settings.get("lineage")   # files written before checkpoints have none
            if lineage is not None and not isinstance(lineage, str):
                raise ValueError(f"the lineage must be a string, got {lineage!r}")
            model._lineage = lineage
            model._bind()
            model._changed()
            model._fitted = True
            return model

        return _persist.build_checked(file, build)

    def _load_arrays(self, settings: dict, archive: _persist.ModelFile, n_users: int,
                     n_items: int) -> tuple[sp.csr_matrix, dict]:
        """Read a file's matrices and parameter arrays, checked against its sizes; keep the
        model's own extra state; return the training matrix and the parameters."""
        raise NotImplementedError

    @staticmethod
    def _file_array(archive: _persist.ModelFile, name: str, shape: tuple[int, ...]) -> np.ndarray:
        """A parameter array read from a file, as a private contiguous float32 copy."""
        a = archive.array(name, "f", shape)
        if a.dtype != np.float32:
            raise ValueError(f"array {name!r} has {a.dtype} {a.shape}, expected float32 {shape}")
        return np.ascontiguousarray(a)
