"""The two-tower model: initialisation of both towers, the epoch loop over the native
WARP or BPR epoch with weight averaging, the collapse and divergence guards, user and
item vectors through the batch forward pass, top-k and saving."""

from __future__ import annotations

import warnings
from typing import Any

import numpy as np
import scipy.sparse as sp

from . import _persist
from ._base import VALIDATION_USERS, LoopOptions, ModelBase, make_rng
from ._data import check_choice, check_float, check_num_threads, check_positive_int
from ._evaluate import BLOCK_FLOATS, dense_dot_scores
from ._index import IndexMixin
from ._topk import topk_dense
from .models.plinthwise.Dumbrellis import _kern_forward, _kern_train, _kern_train_warp
from .models.plinthwise.Dumbrellis import _kern_types as _tower_types

__all__ = ["TwoTower"]

TOWER_ARRAYS = ("embeddings", "w1", "b1", "w2", "b2")
ARRAY_FIELDS = tuple(f"{side}_{name}" for side in ("user", "item")
                     for name in (*TOWER_ARRAYS, *(f"{a}_velocity" for a in TOWER_ARRAYS)))
AVERAGED = tuple(f"{side}_{name}" for side in ("user", "item") for name in TOWER_ARRAYS)
_PARAMS = ("embedding_dim", "hidden_dim", "output_dim", "learning_rate", "momentum", "random_state", "loss",
           "dense_learning_rate", "max_sampled", "averaging_decay")
LOSSES = ("warp", "bpr")
# Examples per native call: the averaged weights take one step after each block.
AVERAGING_BLOCK = 1024
DEFAULT_MAX_SAMPLED = 50
# More draws than this per example cannot pay for their forward passes.
MAX_SAMPLED_LIMIT = 100_000
# Rows per tower looked at by the collapse guard after each epoch.
GUARD_ROWS = 512


class TwoTower(ModelBase, IndexMixin):
    """Two-tower recommender trained with the WARP (or BPR) ranking loss and momentum steps.

    Each user and item has an input embedding; a tower per side (ReLU hidden layer, linear
    output) maps it to a vector, and a pair scores the dot product of the two vectors.
    Scoring, recommending, evaluating and saving use an exponential moving average of the
    weights; training continues from the last weights and their velocities.

    Parameters
    ----------
    embedding_dim, hidden_dim, output_dim : int
        Widths of the input embeddings, the hidden layer and the output vectors.
    learning_rate : float
        Step size of the momentum updates of the embeddings. The effective step is about
        ``learning_rate / (1 - momentum)``; much larger steps diverge or collapse the towers.
    momentum : float
        Momentum coefficient in [0, 1).
    random_state : None, int, numpy.random.Generator or numpy.random.RandomState
        Initialisation, shuffles and the per-thread seeds of the negative draws. With
        ``num_threads=1`` equal seeds give bit-identical models in any process. With more
        threads the examples interleave differently from run to run (threads update shared
        weights without locks and take examples as they come free), so results vary.
    loss : {"warp", "bpr"}
        ``"warp"`` draws up to ``max_sampled`` negatives per example until one scores within
        1 of the positive and weights the step by the log of the rank the draws estimate: it
        moves the top of the list. ``"bpr"`` takes one negative and the pairwise logistic
        loss.
    dense_learning_rate : float, optional
        Step size of the dense tower layers. None: ``learning_rate / 10`` for WARP, where
        equal steps make the shared layers collapse; ``learning_rate`` for BPR, whose epoch
        steps every parameter alike (BPR takes no other value).
    max_sampled : int
        WARP only: most negatives drawn per example (at most 100000).
    averaging_decay : float or None
        Decay in (0, 1) of the weight average per block of 1024 examples (early blocks
        average over fewer blocks); None scores with the last weights.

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
                 learning_rate: float = 0.005, momentum: float = 0.5, random_state: Any = None,
                 loss: str = "warp", dense_learning_rate: float | None = None,
                 max_sampled: int = DEFAULT_MAX_SAMPLED,
                 averaging_decay: float | None = 0.99):
        self.embedding_dim = embedding_dim
        self.hidden_dim = hidden_dim
        self.output_dim = output_dim
        self.learning_rate = learning_rate
        self.momentum = momentum
        self.random_state = random_state
        self.loss = loss
        self.dense_learning_rate = dense_learning_rate
        self.max_sampled = max_sampled
        self.averaging_decay = averaging_decay

    def _settings(self) -> dict:
        s = {
            "embedding_dim": check_positive_int(self.embedding_dim, "embedding_dim"),
            "hidden_dim": check_positive_int(self.hidden_dim, "hidden_dim"),
            "output_dim": check_positive_int(self.output_dim, "output_dim"),
            "learning_rate": check_float(self.learning_rate, "learning_rate", strict=True),
            "momentum": check_float(self.momentum, "momentum"),
            "loss": check_choice(self.loss, "loss", LOSSES),
            "max_sampled": check_positive_int(self.max_sampled, "max_sampled"),
        }
        if not s["momentum"] < 1.0:
            raise ValueError(f"momentum must be in [0, 1), got {s['momentum']!r}")
        if s["max_sampled"] > MAX_SAMPLED_LIMIT:
            raise ValueError(f"max_sampled must be at most {MAX_SAMPLED_LIMIT} (each draw costs a forward pass "
                             f"of the item tower), got {s['max_sampled']}")
        if self.dense_learning_rate is None:
            s["dense_learning_rate"] = s["learning_rate"] / 10 if s["loss"] == "warp" else s["learning_rate"]
        else:
            s["dense_learning_rate"] = check_float(self.dense_learning_rate, "dense_learning_rate", strict=True)
            if s["loss"] == "bpr" and s["dense_learning_rate"] != s["learning_rate"]:
                raise ValueError(f"dense_learning_rate must be None or equal to learning_rate with loss='bpr' "
                                 f"(its epoch steps every parameter alike), got {s['dense_learning_rate']!r}")
        if self.averaging_decay is None:
            s["averaging_decay"] = None
        else:
            decay = check_float(self.averaging_decay, "averaging_decay", strict=True)
            if not decay < 1.0:
                raise ValueError(f"averaging_decay must be in (0, 1) or None, got {decay!r}")
            s["averaging_decay"] = decay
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
        if s["averaging_decay"] is not None:
            arrays.update(TwoTower._fresh_average(arrays))
        return arrays

    @staticmethod
    def _fresh_average(arrays: dict) -> dict:
        """Averaged weights equal to the current ones, and no block averaged yet."""
        average = {f"{f}_average": arrays[f].copy() for f in AVERAGED}
        average["average_blocks"] = np.zeros(1, np.int64)
        return average

    def _average_step(self) -> None:
        """One step of the weight average: avg += (1 - d) * (w - avg) in float32, with
        d = min(averaging_decay, (1 + t) / (10 + t)) after t blocks, so that the first
        blocks, dominated by the initial weights, are soon forgotten."""
        a = self._arrays
        t = int(a["average_blocks"][0])
        decay = min(self._fitted_settings["averaging_decay"], (1 + t) / (10 + t))
        rate = np.float32(1.0 - decay)
        with np.errstate(over="ignore", invalid="ignore"):   # a diverged run is reported by the epoch loop
            for f in AVERAGED:
                avg = a[f"{f}_average"]
                step = np.subtract(a[f], avg)
                step *= rate
                avg += step
        a["average_blocks"][0] = t + 1

    def _scoring_arrays(self) -> dict:
        """The weights that score: the averaged ones when the model averages."""
        a = self._arrays
        if self._fitted_settings["averaging_decay"] is None:
            return {f: a[f] for f in AVERAGED}
        return {f: a[f"{f}_average"] for f in AVERAGED}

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
            patience: int | None = None, progress: bool = False, *, validation_users: int | None = VALIDATION_USERS,
            validation_auc: bool = False, checkpoint: Any = None, checkpoint_every: int = 1) -> "TwoTower":
        """Fit from scratch.

        Parameters
        ----------
        interactions : Interactions or scipy.sparse matrix
            Rows users, columns items; every stored entry > 0 is a positive example (neither
            loss uses the weights). Side features are not used by this model.
        epochs : int
            Training epochs.
        num_threads : int
            Threads of a training epoch. One by default: every example writes the dense tower
            weights, so on two cores two threads contend for the same cache lines and train
            slower than one, and results are only reproducible with one thread.
        validation, patience, progress, validation_users, validation_auc, checkpoint, checkpoint_every
            As for :meth:`Quorvane.fit`: per-epoch validation metrics in ``history_`` (on at
            most ``validation_users`` users, AUC when asked), early stopping on precision@10
            keeping the best epoch, a progress bar, a checkpoint saved after epochs, and an
            interrupted epoch undone. Validation scores with the averaged weights, and the
            best epoch restores both the averaged and the trained weights.

        Warns
        -----
        RuntimeWarning
            When an epoch leaves non-finite weights (diverged), and once per call when the
            towers collapse: hidden units that no row activates, or outputs that hardly vary
            between users or items.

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
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        return self._fit(interactions, epochs, num_threads, validation, patience, progress, continuing=False,
                         options=options)

    def fit_partial(self, interactions: Any, epochs: int = 1, num_threads: int = 1, validation: Any = None,
                    patience: int | None = None, progress: bool = False, *,
                    validation_users: int | None = VALIDATION_USERS, validation_auc: bool = False,
                    checkpoint: Any = None, checkpoint_every: int = 1) -> "TwoTower":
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
        options = self._loop_options(checkpoint, checkpoint_every, validation_users, validation_auc)
        continuing = getattr(self, "_fitted", False)
        return self._fit(interactions, epochs, num_threads, validation, patience, progress, continuing=continuing,
                         options=options)

    def _fit(self, interactions, epochs, num_threads, validation, patience, progress, continuing,
             options: LoopOptions | None = None):
        # the tower kernels release the interpreter lock whatever the thread count
        with self._training_call("the interpreter lock released"):
            return self._fit_unguarded(interactions, epochs, num_threads, validation, patience, progress, continuing,
                                       options or LoopOptions())

    def _fit_unguarded(self, interactions, epochs, num_threads, validation, patience, progress, continuing,
                       options: LoopOptions):
        s = self._fitted_settings if continuing else self._settings()
        epochs, nt, patience, progress = self._check_loop_args(epochs, num_threads, validation, patience, progress)
        matrix, data = self._training_matrix(interactions, continuing)
        valid = self._validation_matrix(validation, matrix, data, continuing)
        self._check_checkpoint_target(options, continuing)
        if not continuing:
            self._start(s, matrix, data, lambda rng: self._init_arrays(s, matrix.shape[0], matrix.shape[1], rng))
        else:
            self._add_seen(matrix)

        counts = np.diff(matrix.indptr)
        user_ids = np.repeat(np.arange(matrix.shape[0], dtype=np.int32), counts)
        item_ids = np.ascontiguousarray(matrix.indices, np.int32)
        record, rng = self._record, self._rng
        lr, dense, mom = s["learning_rate"], s["dense_learning_rate"], s["momentum"]
        warp, averaging = s["loss"] == "warp", s["averaging_decay"] is not None
        in_order = np.arange(min(AVERAGING_BLOCK, len(user_ids)), dtype=np.int32)
        arrays = self._arrays
        guard = {"warned": False}

        def run(report):
            order = rng.permutation(len(user_ids))
            users, items = user_ids[order], item_ids[order]
            for start in range(0, len(users), AVERAGING_BLOCK):
                if start:
                    report(start, len(users))
                u, i = users[start:start + AVERAGING_BLOCK], items[start:start + AVERAGING_BLOCK]
                shuffle = in_order[:len(u)]
                if warp:
                    _kern_train_warp.fit_two_tower_warp(u, i, shuffle, record, lr, mom, nt, rng, s["max_sampled"],
                                                        dense)
                else:
                    _kern_train.fit_two_tower(u, i, shuffle, record, lr, mom, nt, rng)
                if averaging:
                    self._average_step()
            self._vectors = None
            problem = self._health(nt)
            if problem == "diverged":
                warnings.warn(f"TwoTower training diverged in epoch {self.epochs_ + 1} (non-finite weights); "
                              f"lower learning_rate (now {lr}) or momentum (now {mom})", RuntimeWarning,
                              stacklevel=4)
            elif problem and not guard["warned"]:
                guard["warned"] = True
                warnings.warn(f"TwoTower towers collapsed in epoch {self.epochs_ + 1}: {problem}; every "
                              f"item scores alike for every user. Lower learning_rate (now {lr}) or "
                              f"dense_learning_rate (now {dense})", RuntimeWarning, stacklevel=4)

        self._run_epochs(epochs, run, valid, self.train_matrix_, patience, progress, nt, options)
        return self

    # ------------------------------------------------------------------ vectors and scoring

    def _health(self, num_threads: int) -> str | None:
        """"diverged" when the towers give non-finite values or scores, a text
        saying what collapsed when hidden units are zero for every row or the outputs hardly
        vary between rows, else None. Looks at up to GUARD_ROWS rows per side."""
        raw = {f: self._arrays[f] for f in AVERAGED}
        # every weight, and every vector the model scores with (not only the rows looked at below)
        if not all(np.isfinite(a).all() for a in raw.values()) or not self._scores_finite(num_threads):
            return "diverged"
        for side, n in (("user", self.n_users_), ("item", self.n_items_)):
            rows = np.unique(np.linspace(0, n - 1, min(n, GUARD_ROWS)).astype(np.int32))
            hidden, out = self._tower(side, rows, num_threads, raw, hidden=True)
            if not np.isfinite(out).all():
                return "diverged"
            active = float(np.mean(np.any(hidden > 0, axis=0)))
            if active < 0.05:
                return f"{active:.0%} of the {side} tower's hidden units are active"
            out = out.astype(np.float64)
            spread = np.sqrt(np.mean(np.var(out, axis=0)))
            scale = np.sqrt(np.mean(out * out))
            if len(rows) > 1 and not spread > 1e-3 * scale:
                return f"the {side} outputs hardly vary (spread {spread:.3g} against size {scale:.3g})"
        return None

    def _tower(self, side: str, ids: np.ndarray, num_threads: int, weights: dict | None = None,
               hidden: bool = False):
        a = self._scoring_arrays() if weights is None else weights
        H, O = self._fitted_settings["hidden_dim"], self._fitted_settings["output_dim"]
        ids = np.ascontiguousarray(ids, np.int32)
        out = np.empty((len(ids), O), np.float32)
        hidden_out = np.empty((len(ids), H), np.float32) if hidden else None
        step = max(1, BLOCK_FLOATS // (H + O))
        for start in range(0, len(ids), step):
            block = ids[start:start + step]
            h = hidden_out[start:start + step] if hidden else np.empty((len(block), H), np.float32)
            nt = check_num_threads(num_threads or None, work=len(block))
            _kern_forward.tower_forward(block, a[f"{side}_embeddings"], a[f"{side}_w1"], a[f"{side}_b1"],
                                        a[f"{side}_w2"], a[f"{side}_b2"], h, out[start:start + step], nt)
        return (hidden_out, out) if hidden else out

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

    def export_vectors(self) -> tuple[np.ndarray, np.ndarray]:
        """User and item vectors whose dot products are the model's scores (the tower
        outputs), for a maximum-inner-product index; an index sums in its own order, so its
        dot products may differ from :meth:`predict` in the last bits.

        Examples
        --------
        >>> import scipy.sparse as sp, halvendrix as hx
        >>> X = sp.random(30, 20, density=0.2, random_state=0)
        >>> users, items = hx.TwoTower(embedding_dim=4, hidden_dim=8, output_dim=3, random_state=0).fit(
        ...     X, epochs=1).export_vectors()
        >>> users.shape, items.shape, users.dtype
        ((30, 3), (20, 3), dtype('float32'))
        """
        self._check_fitted()
        users, items = self._all_vectors()
        return users.copy(), items.copy()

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

    def _scores_finite(self, num_threads: int = 0) -> bool:
        """Finite vectors whose dot products stay within float32 (a bound over all pairs)."""
        U, V = self._all_vectors(num_threads)
        if not (np.isfinite(U).all() and np.isfinite(V).all()):
            return False
        with np.errstate(over="ignore"):
            bound = float(np.sum(np.abs(U).max(axis=0, initial=0.0).astype(np.float64)
                                 * np.abs(V).max(axis=0, initial=0.0)))
        return bound < 0.5 * float(np.finfo(np.float32).max)

    def _recommend_rows(self, user_rows, k, exclude, num_threads):
        U, V = self._all_vectors(num_threads)
        return topk_dense(U, V, np.ascontiguousarray(user_rows, np.int32), exclude, k, num_threads)

    def _ranks(self, test: sp.csr_matrix, train: sp.csr_matrix, num_threads: int) -> np.ndarray:
        """For every stored test entry (u, t): the number of items f != t, not in u's train
        row, whose score is >= the score of t (NaN never counts), as float32. A test item
        whose own score is NaN (weights gone non-finite) ranks behind every such item."""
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
                lost = np.flatnonzero(np.isnan(p[part]))
                if lost.size:
                    users_lost, items_lost = local[part][lost], items[part][lost]
                    in_train = np.asarray(sub[users_lost, items_lost]).ravel() != 0
                    beat[lost] = n_items - np.diff(sub.indptr)[users_lost] - ~in_train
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

    @classmethod
    def _from_file(cls, file: Any, settings: dict, archive: _persist.ModelFile) -> "TwoTower":
        params, fitted = settings.get("params"), settings.get("fitted_settings")
        if isinstance(params, dict) and isinstance(fitted, dict) and "loss" not in fitted:
            # written before WARP and weight averaging: a BPR model that scores with its last weights
            settings = {**settings,
                        "params": {**params, "loss": "bpr", "dense_learning_rate": None, "averaging_decay": None},
                        "fitted_settings": {**fitted, "loss": "bpr",
                                            "dense_learning_rate": fitted.get("learning_rate"),
                                            "max_sampled": params.get("max_sampled", DEFAULT_MAX_SAMPLED),
                                            "averaging_decay": None}}
        return super()._from_file(file, settings, archive)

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
        if s["averaging_decay"] is not None:
            if "average_blocks" not in archive:
                params.update(self._fresh_average(params))
            else:
                for f in AVERAGED:
                    params[f"{f}_average"] = self._file_array(archive, f"{f}_average", params[f].shape)
                blocks = archive.array("average_blocks", "i", (1,))
                if blocks.dtype != np.int64 or blocks[0] < 0:
                    raise ValueError("array 'average_blocks' must be one non-negative int64")
                params["average_blocks"] = blocks
        return train, params
